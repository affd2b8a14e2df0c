/*
 * Installs versions of an extension side by side and switches between them. An install refuses a
 * version that is already there, lets InstallPipeline download and check the archive in memory,
 * unpacks it into a temporary folder beside the versions and renames that into place as the last
 * step. Activation is a separate call: it needs an installed version, writes the JSON record and
 * then replaces the link. Both commands check the id and the version before either becomes part of
 * a path.
 */
#include "engines/extension_installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8_locale.hpp"
#include "core/zip_archive.hpp"
#include "engines/install_pipeline.hpp"
#include "engines/unpack.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[Installer]";
// The archive is held in memory; nothing an extension ships comes near this.
constexpr std::size_t kMaxArchive = 1u << 30;
constexpr FetchTexts kFetchTexts{"Network error: {}", "Download failed with status: {}", "Download failed body: archive too large",
                                 "Download failed body: {}", "Hash mismatch! Expected: {}, Got: {}"};

bool ends_with_7z(std::string_view url) {
  // Without this guard size() - 3 would wrap round for shorter text and substr would throw.
  if (url.size() < 3) return false;
  std::string tail;
  for (char c : url.substr(url.size() - 3)) tail.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return tail == ".7z";
}

// Supplies the wording for each kind of failure; the walk over the entries and the limits are left
// to unpack_tree.
Status unpack_zip(std::string_view bytes, const fs::path& dest, const zip::ExtractLimits& limits) {
  auto archive = zip::Archive::open_bytes(bytes);
  if (!archive) return fail("Invalid zip: {}", archive.error().text);
  UnpackTexts texts;
  texts.entry = [](std::string_view cause) { return fmt::format("Zip error: {}", cause); };
  texts.make_dir = [](const fs::path& p, std::string_view cause) {
    return fmt::format("Failed to create dir {}: {}", p.string(), cause);
  };
  texts.create_file = [](const fs::path& p, std::string_view cause) {
    return fmt::format("Failed to create file {}: {}", p.string(), cause);
  };
  texts.write_file = [](const fs::path& p, std::string_view cause) {
    return fmt::format("Failed to write file {}: {}", p.string(), cause);
  };
  return unpack_tree(*archive, dest, limits, texts);
}

// Lets unique_ptr release the reader on each early return of unpack_7z.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Folders as folders, files as files; links and devices are not written, and names keep inside
// `dest` as zip names do, through the same extraction and budget as zip archives.
Status unpack_7z(std::string_view bytes, const fs::path& dest, const zip::ExtractLimits& limits) {
  Utf8ThreadLocale utf8;  // names outside ASCII
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_all(a.get());
  auto failed = [&](std::string_view why) { return fail("7z extraction failed: {}", why); };
  // Turns an extraction error into the same wording as `failed`: the system's text when there is
  // an error number, else the stated cause, with the path in front when one is known.
  auto refused = [&](const zip::ExtractError& e) {
    const std::string cause = e.code ? std::strerror(e.code) : e.cause;
    return failed(e.path.empty() ? cause : fmt::format("{}: {}", e.path.string(), cause));
  };
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    // libarchive may have no error string, and a null pointer must not be made into a string_view,
    // hence the fallback text.
    return failed(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open");
  }
  // One budget covers the whole archive: the extraction and the data loop below draw on the same
  // one.
  zip::ExtractBudget budget(limits);
  auto into = zip::Extraction::open(dest, budget, false);
  if (!into) return refused(into.error());
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so this lets warnings pass and stops at
    // ARCHIVE_FAILED and ARCHIVE_FATAL.
    if (rc < ARCHIVE_WARN) return failed(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad header");
    const char* name = archive_entry_pathname_utf8(e);
    // The UTF-8 form is null when the name cannot be converted; the raw name is the second choice,
    // and an entry with neither is skipped below as an empty path.
    if (!name) name = archive_entry_pathname(e);
    fs::path rel = zip::safe_relative_path(name ? name : "");
    if (rel.empty()) continue;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto r = into->make_dirs(rel); !r) return refused(r.error());
      continue;
    }
    // The data of a skipped entry need not be read, as the next header call moves past it.
    if (type != AE_IFREG) continue;
    // Only whether some execute bit is set is kept: 0744 becomes 0755 and 0640 becomes 0644.
    mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    auto fd = into->create_file(rel, mode);
    if (!fd) return refused(fd.error());
    // Block by block, each counted before it is written.
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return failed(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot read data");
      // The bytes really unpacked are counted, not the size the header states. The error is
      // rebuilt here to name the file being written.
      if (auto t = budget.take_bytes(size); !t) return refused({t.error().step, dest / rel, 0, t.error().cause});
      // Each block carries its own offset, so it is written at that place rather than after the
      // last one; a gap between blocks reads back as zeros. A short write counts as a failure.
      if (::pwrite(fd->get(), block, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        return failed(fmt::format("{}: {}", (dest / rel).string(), std::strerror(errno)));
      }
    }
  }
  return {};
}

}  // namespace

bool is_valid_extension_name(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  // The length 10 is given because the list ends in a NUL, which a plain literal conversion would
  // take as its end.
  if (v.find_first_of(std::string_view("/\\\"&|<>^%\0", 10)) != std::string_view::npos) return false;
  // Only a single letter before the colon is a drive prefix: "C:x" is refused here, while "ab:c"
  // passes.
  if (v.size() >= 2 && v[1] == ':' && std::isalpha(static_cast<unsigned char>(v[0]))) return false;
  return true;
}

std::string backup_name(std::string_view version) { return std::string(version) + ".bak"; }

std::string current_json(std::string_view version) {
  // The JSON library quotes and escapes the version; for 1.2 the middle line reads
  // "active_version": "1.2", indented by two spaces.
  return "{\n  \"active_version\": " + Json(std::string(version)).dump() + "\n}";
}

Result<Json> install_plugin_command(const EngineSettings& settings, const std::string& id, const std::string& version,
                                    const std::string& url, const std::string& hash) {
  if (!is_valid_extension_name(id)) return fail("Invalid extension id: {}", Json(id).dump());
  if (!is_valid_extension_name(version)) return fail("Invalid extension version: {}", Json(version).dump());
  const fs::path folder = settings.extensions_root() / id;
  const fs::path target = folder / version;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone also counts as installed.
  if (fs::exists(fs::symlink_status(target, ec))) return fail("Version {} already installed", version);

  MemoryRoad road;
  // The hash is set here whatever its text, so the pipeline compares digests on each install.
  road.source = {url, hash};
  road.client.user_agent.clear();
  road.client.extra_ca_file = settings.extra_ca_file;
  road.client_failed = "Network error: {}";
  road.limit = kMaxArchive;
  road.texts = kFetchTexts;
  road.fetching = "Downloading from {}";
  road.verified = "Hash verified.";

  InstallRecord record;
  record.tag = kTag;
  record.road = std::move(road);
  // This command has no progress channel, so there is no "completed" to send; the answer alone
  // tells the end.
  record.completed = false;
  record.answer = "Installation successful";

  // It lies in the same folder as the versions, so the final rename stays on one file system.
  const fs::path temp = folder / "temp_install";
  InstallSteps steps;
  steps.unpack = [&](const Downloaded& got) -> Status {
    std::error_code ec;
    // An install that failed after this point leaves its folder behind; its files must not mix
    // with the new ones.
    if (fs::exists(fs::symlink_status(temp, ec))) {
      fs::remove_all(temp, ec);
      if (ec) return fail("Failed to clean temp dir: {}", ec.message());
    }
    fs::create_directories(temp, ec);
    if (ec) return fail("Failed to create temp dir: {}", ec.message());
    return ends_with_7z(url) ? unpack_7z(got.body, temp, settings.unpack_limits)
                             : unpack_zip(got.body, temp, settings.unpack_limits);
  };
  // The version swap: an earlier copy of the version is kept as its backup.
  steps.finish = [&]() -> Status {
    std::error_code ec;
    // The version was absent when the command began, but the download takes time, so the folder is
    // looked for again.
    if (fs::exists(fs::symlink_status(target, ec))) {
      const fs::path backup = folder / backup_name(version);
      // A folder cannot be renamed onto one that is not empty, so the older backup has to go
      // first.
      if (fs::exists(fs::symlink_status(backup, ec))) {
        fs::remove_all(backup, ec);
        if (ec) return fail("Failed to remove backup: {}", ec.message());
      }
      fs::rename(target, backup, ec);
      if (ec) return fail("Failed to move old version to backup: {}", ec.message());
    }
    fs::create_directories(folder, ec);
    if (ec) return fail("Failed to create parent dir: {}", ec.message());
    // The version folder appears under its final name only now, with the unpacking done.
    fs::rename(temp, target, ec);
    if (ec) return fail("Failed to move new version to target: {}", ec.message());
    log::outf("{} Installation complete: {}", kTag, log::quoted(target.string()));
    return {};
  };
  return InstallPipeline(std::move(record), std::move(steps)).run(nullptr);
}

Result<Json> set_active_plugin_version(const EngineSettings& settings, const std::string& id,
                                       const std::string& version) {
  if (!is_valid_extension_name(id)) return fail("Invalid extension id: {}", Json(id).dump());
  if (!is_valid_extension_name(version)) return fail("Invalid extension version: {}", Json(version).dump());
  const fs::path folder = settings.extensions_root() / id;
  const fs::path target = folder / version;
  const fs::path link = folder / "current";
  std::error_code ec;
  // Unlike the install's test this one follows links, so a link to a missing folder does not count
  // as installed.
  if (!fs::exists(target, ec)) return fail("Version {} not installed", version);

  {
    // The record is written before the link is touched: when writing fails, `current` still points
    // where it did.
    std::ofstream out(folder / "current.json", std::ios::binary | std::ios::trunc);
    if (!out) return fail_text(std::strerror(errno));
    out << current_json(version);
    // Flushing brings a write error out here, where it can be answered; the destructor would
    // swallow it.
    out.flush();
    if (!out) return fail_text(std::strerror(errno));
  }

  // A link is replaced whether or not its target still exists; a plain folder there goes too.
  auto st = fs::symlink_status(link, ec);
  if (fs::is_symlink(st)) {
    // This removes the link itself and leaves the version folder it points to alone.
    fs::remove(link, ec);
  } else if (fs::is_directory(st)) {
    fs::remove_all(link, ec);
  }
  // A relative link target would be resolved from the folder that holds the link, not from the
  // working folder.
  fs::path absolute = fs::absolute(target, ec);
  fs::create_directory_symlink(absolute, link, ec);
  // Errors of the removal above are not looked at by themselves; whatever is still at `current`
  // makes creating the link fail, and that is answered here.
  if (ec) return fail("Failed to create junction: {}", ec.message());
  return Json(fmt::format("Active version set to {}", version));
}

}  // namespace orbitane::engines
