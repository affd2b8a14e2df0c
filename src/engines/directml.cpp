/*
 * Reports which DirectML.dll lies in the application folder and puts one there on request. The
 * check reads the version from the file itself and holds it against a minimum of 1.8. The install
 * first walks the local cache for a large enough copy and copies it over the target; only when it
 * finds none does it fill in a record for InstallPipeline, which fetches the archive into memory
 * and calls back the unpack step defined here. Both ways end at the same target path.
 */
#include "engines/directml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/download.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/pe_resources.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"
#include "engines/install_pipeline.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[DirectML]";
// 512 MiB, that is 536,870,912 bytes. The body is held whole in memory, so this bounds what one
// download may take.
constexpr std::size_t kMaxArchive = 512u << 20;
constexpr FetchTexts kFetchTexts{"下载请求失败: {}", "下载失败: HTTP {}", "下载数据失败: archive too large", "下载数据失败: {}",
                                 "DirectML 压缩包校验失败: 期望 SHA-256 {}, 实际 {}"};

// An unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "8a" would otherwise read as 8. Text without digits and values above 4,294,967,295 come back
  // through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_directml_name(std::string_view name) {
  constexpr std::string_view want = "directml.dll";
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
  }
  return true;
}

bool ends_with_directml(std::string_view name) {
  std::string lower;
  // The cast to unsigned char matters for bytes above 127 in UTF-8 names, since tolower is
  // undefined for negative values.
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.ends_with("directml.dll");
}

}  // namespace

std::string file_version_string(const fs::path& file) {
  auto v = pe::file_version(file);
  return v ? v->text() : "unknown";
}

bool meets_minimum_version(std::string_view version) {
  auto dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::uint32_t major = read_u32(version.substr(0, dot)).value_or(0);
  std::string_view minor = version.substr(dot + 1);
  // Three cuts leave the bare number: "15.2.0" becomes "15", and "8-preview.1" becomes first
  // "8-preview", then "8". A missing separator gives npos, which keeps the whole text.
  minor = minor.substr(0, minor.find('.'));
  minor = minor.substr(0, minor.find('+'));
  minor = minor.substr(0, minor.find('-'));
  // From major 2 on the minor is not looked at, so it need not even be a number. An unreadable
  // major counted as 0 above and falls through to false.
  if (major >= 2) return true;
  if (major == 1) {
    auto m = read_u32(minor);
    return m && *m >= 8;
  }
  return false;
}

Result<OrderedJson> check_directml(const fs::path& app_dir) {
  const fs::path target = app_dir / std::string(kDirectmlName);
  std::error_code ec;
  // The error_code form does not throw; a folder that cannot be examined is reported as not
  // installed.
  if (!fs::exists(target, ec)) {
    return OrderedJson{{"installed", false}, {"version", nullptr}, {"needs_install", true}, {"path", nullptr}};
  }
  std::string version = file_version_string(target);
  bool ok = meets_minimum_version(version);
  return OrderedJson{{"installed", ok}, {"version", version}, {"needs_install", !ok}, {"path", target.string()}};
}

std::optional<fs::path> find_cached_directml(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Errors about one entry go to their own code, because one in `ec` would end the whole walk.
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    if (!is_directml_name(it->path().filename().native())) continue;
    auto size = fs::file_size(it->path(), e2);
    // A failed file_size returns the largest possible value, which would pass the size test, so
    // the error is tested first. The bound is strict: a file of exactly 10,000,000 bytes is passed
    // over.
    if (!e2 && size > kCachedDirectmlMinSize) return it->path();
  }
  return std::nullopt;
}

Result<Json> install_directml(const EngineSettings& settings, const fs::path& app_dir, ProgressChannel& progress) {
  (void)progress.send(progress::checking());
  const fs::path target = app_dir / std::string(kDirectmlName);

  if (settings.local_app_data) {
    if (auto cached = find_cached_directml(*settings.local_app_data / settings.directml_cache_folder)) {
      (void)progress.send(progress::installing());
      std::error_code ec;
      fs::copy_file(*cached, target, fs::copy_options::overwrite_existing, ec);
      // A cached copy that cannot be written ends the install; the download is not tried after it.
      if (ec) return fail("复制 DirectML.dll 失败: {}", ec.message());
      (void)progress.send(progress::completed());
      log::outf("{} 已从 ORT 缓存安装: {}", kTag, log::quoted(cached->string()));
      return Json("installed_from_cache");
    }
  }

  MemoryRoad road;
  road.source = settings.directml_archive;
  road.client.user_agent.clear();
  road.client.read_timeout = std::chrono::milliseconds(0);
  road.client.total_timeout = settings.directml_total_timeout;
  road.client.extra_ca_file = settings.extra_ca_file;
  road.client_failed = "创建 HTTP 客户端失败: {}";
  road.limit = kMaxArchive;
  road.texts = kFetchTexts;
  road.fetching = "从 OSS 下载: {}";
  road.fetched = "下载完成: {} bytes";
  road.unverified = "未提供 SHA-256，下载的压缩包未经校验";

  InstallRecord record;
  record.tag = kTag;
  record.road = std::move(road);
  record.start = progress::downloading(0);
  // Both messages go out after the download and before the unpacking.
  record.downloaded = {progress::downloading(100), progress::installing()};
  record.ignore_failed_sends = true;
  record.answer = "installed_from_nuget";

  InstallSteps steps;
  // Capturing by reference is sound because the pipeline runs before this function returns.
  steps.unpack = [&](const Downloaded& got) -> Status {
    auto archive = zip::Archive::open_bytes(got.body);
    if (!archive) return fail("解压 Zip 包失败: {}", archive.error().text);
    for (std::uint64_t i = 0; i < archive->size(); ++i) {
      auto e = archive->entry(i);
      if (!e) return fail("读取 zip 条目失败: {}", e.error());
      if (!ends_with_directml(e->name)) continue;
      zip::ExtractBudget budget(settings.unpack_limits);
      auto into = zip::Extraction::open(app_dir, budget);
      // The entry is written under the fixed name, whatever folder or letter case it has in the
      // archive. When the folder cannot be opened, its error takes the same path as a failed
      // write.
      auto w = into ? into->write_entry(*archive, i, std::string(kDirectmlName), 0644) : std::unexpected(into.error());
      if (!w) {
        const auto& f = w.error();
        const std::string cause = f.code ? std::strerror(f.code) : f.cause;
        // Failing to make the file or its folder has a text of its own; failures in later steps
        // are told as write errors.
        if (f.step == zip::ExtractStep::create_file || f.step == zip::ExtractStep::make_dir) {
          return fail_text(download::err_create_target_file(cause));
        }
        return fail("写入文件失败: {}", cause);
      }
      log::outf("{} 已从 NuGet 包提取到: {}", kTag, log::quoted(target.string()));
      // The first matching entry ends the step, so later ones are not written.
      return {};
    }
    return fail_text("压缩包中未找到 DirectML.dll");
  };
  return InstallPipeline(std::move(record), std::move(steps)).run(&progress);
}

}  // namespace orbitane::engines
