/*
 * Describes an install as a record of flags, texts and sources plus four step callbacks, and
 * leaves running them to InstallPipeline. The unpack step walks the downloaded zip once and puts
 * the server program and its shared libraries side by side in the engine folder, the first place
 * resolve_server_program looks. The running flag and the cancel token are function statics, so an
 * install and a cancel request arriving as separate calls reach the same objects.
 */
#include "engines/server_install.hpp"

#include <atomic>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "core/download.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"
#include "engines/install_pipeline.hpp"
#include "engines/source_download.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[LlamaEngine]";

// The install record holds a pointer to this flag, so it has static storage and outlives each
// install.
std::atomic<bool>& install_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Matches the end of the whole entry path, case-sensitively, so leading folders do not matter:
// "build/bin/llama-server" passes, "llama-server.exe.txt" does not.
bool is_server_entry(std::string_view name) {
  return name.ends_with("llama-server.exe") || name.ends_with("llama-server");
}

// A shared library of the server: a ".dll" (lower case) or, for builds of this platform, a ".so"
// with or without a version after it.
bool is_library_entry(std::string_view name) {
  // The ".so" test looks at the last component alone, so a folder with ".so" in its name does not
  // turn the files below it into libraries.
  std::string_view last = zip::last_component(name);
  if (last.empty()) return false;
  if (name.ends_with(".dll")) return true;
  auto so = last.find(".so");
  // In "libggml.so.1" the match is at 7 and the character at 10 is a dot, so it passes. "a.sock"
  // has a "c" after the match and fails, and a bare ".so" fails because nothing stands before it.
  return so != std::string_view::npos && so > 0 && (so + 3 == last.size() || last[so + 3] == '.');
}

Status unpack_server(const fs::path& archive_path, const fs::path& engine_dir, const zip::ExtractLimits& limits) {
  auto archive = open_downloaded_zip(archive_path);
  if (!archive) return std::unexpected(archive.error());
  // One budget is made for the whole archive, outside the loop, so the entries draw on the same
  // limits.
  zip::ExtractBudget budget(limits);
  auto into = zip::Extraction::open(engine_dir, budget, true);
  // An extraction error carries either an errno value or its own text; a code of zero means the
  // text is the one to show.
  auto cause = [](const zip::ExtractError& e) { return e.code ? std::string(std::strerror(e.code)) : e.cause; };
  if (!into) return fail_text(download::err_create_target_file(cause(into.error())));
  bool found = false;
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    auto e = archive->entry(i);
    if (!e) return fail_text(e.error());
    if (e->is_dir) continue;
    if (is_server_entry(e->name)) {
      // The entry's own name is dropped for the fixed one, so "bin/llama-server" also lands as
      // "llama-server.exe". Mode 0755 lets the file be executed after unpacking.
      if (auto w = into->write_entry(*archive, i, std::string(kServerProgramName), 0755); !w) {
        return fail_text(w.error().step == zip::ExtractStep::create_file ? download::err_create_target_file(cause(w.error()))
                                                                         : download::err_extract_file(cause(w.error())));
      }
      log::outf("{} 已解压: {} -> {}", kTag, log::quoted(e->name),
                log::quoted((engine_dir / std::string(kServerProgramName)).string()));
      found = true;
    } else if (is_library_entry(e->name)) {
      // Keeping just the last component flattens the tree: "bin/libggml.so" becomes "libggml.so"
      // beside the program, and folder parts of the entry name have no say in where the file goes.
      std::string name(zip::last_component(e->name));
      if (auto w = into->write_entry(*archive, i, name, 0755); !w) {
        return fail_text(with_cause(w.error().step == zip::ExtractStep::create_file ? "创建 DLL 文件失败: " : "解压 DLL 失败: ",
                                    cause(w.error())));
      }
      log::outf("{} 已解压 DLL: {}", kTag, log::quoted(name));
    }
  }
  // Only the program is required; an archive without libraries still succeeds. The archive is
  // deleted here so the next install does not pick it up again as a leftover.
  if (!found) {
    download::remove_partial(archive_path);
    return fail_text("zip 包中未找到 llama-server.exe，可能下载链接有误");
  }
  return {};
}

}  // namespace

CancelToken& engine_install_cancel() {
  static CancelToken token;
  return token;
}

fs::path llama_server_exe_path(const EngineSettings& settings) {
  return settings.llama_engine_dir() / std::string(kServerProgramName);
}

std::optional<fs::path> resolve_server_program(const EngineSettings& settings) {
  std::error_code ec;
  fs::path installed = llama_server_exe_path(settings);
  // With the error_code overload a failed lookup does not throw; it counts as absent and the
  // search moves on to the next candidate.
  if (fs::exists(installed, ec)) return installed;
  fs::path plain = settings.llama_engine_dir() / "llama-server";
  if (fs::exists(plain, ec)) return plain;
  return settings.find_program("llama-server");
}

Result<Json> install_engine_body(const EngineSettings& settings, std::optional<bool> force_clean,
                                 const std::optional<std::vector<std::string>>& urls,
                                 const std::optional<std::string>& sha256, ProgressChannel& progress) {
  const fs::path engine_dir = settings.llama_engine_dir();
  CancelToken& cancel = engine_install_cancel();
  // The partial path is left empty because the archive step below works it out.
  SourceDownload job = archive_job(settings, kTag, {}, cancel);
  job.settings.stale_after = std::chrono::hours(24);  // the size floor is the check step's

  InstallRecord record;
  record.tag = kTag;
  record.running = &install_running();
  record.busy = "引擎安装正在进行中，请稍后再试";
  record.cancel = &cancel;
  // A file below the size floor is judged by the check step, with its size in the text.
  record.road = SourcesRoad{sources_or(urls, sha256, settings.engine_download_sources), std::move(job),
                            {"用户取消安装", "所有下载源均失败，请检查网络连接后重试", std::nullopt}};
  record.start = progress::starting();
  record.downloaded = {progress::extracting()};
  record.done = "引擎安装完成";
  record.answer = "安装完成";

  InstallSteps steps;
  steps.archive = [&]() -> Result<fs::path> {
    std::error_code ec;
    // An existing folder is no error. Making it in this step means that a folder which cannot be
    // created fails the install before any bytes are fetched.
    fs::create_directories(engine_dir, ec);
    if (ec) return fail("创建引擎目录失败: {}", ec.message());
    fs::path tmp = settings.temp_dir;
    // A configured temporary folder wins; the user's own is looked up only when the setting is
    // empty.
    if (tmp.empty()) {
      auto t = paths::user_temp_dir();
      if (!t) return fail_text(download::err_create_file(t.error()));
      tmp = *t;
    }
    return tmp / std::string(kServerArchiveName);
  };
  steps.started = [&](const fs::path& archive) {
    std::error_code ec;
    // Without force_clean a leftover archive stays, which lets the download resume from it. An
    // absent option counts as false.
    if (force_clean.value_or(false) && fs::exists(archive, ec)) {
      log::outf("{} Force clean: 删除残留文件重新下载", kTag);
      download::remove_partial(archive);
    }
  };
  steps.check = [](const Downloaded& got) -> Status {
    // The floor is 2097152 bytes. A file of 1572864 bytes is deleted, so a retry starts afresh,
    // and is reported as 1.5MB.
    if (got.bytes >= kServerArchiveMinSize) return {};
    log::outf("{} 下载文件过小 ({} bytes)，可能损坏", kTag, got.bytes);
    download::remove_partial(got.file);
    return fail("下载文件不完整（仅 {:.1f}MB），请重试", static_cast<double>(got.bytes) / 1048576.0);
  };
  steps.unpack = [&](const Downloaded& got) {
    log::outf("{} 开始解压到 {}", kTag, log::quoted(engine_dir.string()));
    return unpack_server(got.file, engine_dir, settings.unpack_limits);
  };
  // The callbacks borrow locals and parameters by reference, so the run must be finished with them
  // before this function returns.
  return InstallPipeline(std::move(record), std::move(steps)).run(&progress);
}

// Returns at once without waiting for the install to end; the flag stays up until the installing
// side sees it.
Result<Json> cancel_engine_install() {
  log::outf("{} 用户请求取消安装", kTag);
  engine_install_cancel().cancel();
  return Json("Cancellation requested");
}

Result<Json> check_engine_installed(const EngineSettings& settings) {
  return Json(resolve_server_program(settings).has_value());
}

}  // namespace orbitane::engines
