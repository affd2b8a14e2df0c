#include "kb/installer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <stdio.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/fd_write.hpp"
#include "core/file_lock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"
#include "kb/model_dir.hpp"

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[RAG Install]";

// Opens the archive and reads its directory; the error is the installer's text for the step that failed.
Result<zip::Archive> open_archive(const fs::path& archive) {
  auto z = zip::Archive::open_file(archive);
  if (z) return std::move(*z);
  const auto& e = z.error();
  return fail_text(e.kind == zip::OpenFailure::open ? download::err_open_zip(e.text) : download::err_parse_zip(e.text));
}

// The name an entry is extracted under, or none when it is skipped: folders, names without a
// last component and names off the list. Only the last component counts, so no entry can reach
// outside the target folder.
std::optional<std::string_view> wanted_name(std::string_view entry) {
  std::string_view name = zip::last_component(entry);
  if (std::find(std::begin(kModelFileNames), std::end(kModelFileNames), name) == std::end(kModelFileNames)) {
    return std::nullopt;
  }
  return name;
}

// The installer's text for a failed step of the extraction: a file that cannot be made is a target
// file error, the rest (the archive's entries, the budget, the writes) an extraction error.
std::string extract_error_text(const zip::ExtractError& e) {
  std::string cause = e.code != 0 ? std::strerror(e.code) : e.cause;
  if (e.step == zip::ExtractStep::create_file || e.step == zip::ExtractStep::make_dir) {
    return download::err_create_target_file(cause);
  }
  return download::err_extract_file(cause);
}

// Writes one entry as the file `name` of the staging folder, through the extraction (its budget,
// no link followed), and flushes it to disk, so the folder swapped in holds whole files even after
// a power cut.
Status extract_entry(const zip::Archive& z, const zip::Entry& entry, zip::Extraction& into, std::string_view name) {
  if (auto t = into.budget().take_bytes(entry.size); !t) return fail_text(extract_error_text(t.error()));
  auto fd = into.create_file(std::string(name), 0644);
  if (!fd) return fail_text(extract_error_text(fd.error()));
  // The stated size is what comes out at most: the reader stops an entry that would give more.
  if (auto c = z.copy_to(entry.index, fd->get(), 64 * 1024); !c) return fail_text(download::err_extract_file(c.error()));
  if (::fsync(fd->get()) != 0) return fail_text(download::err_extract_file(std::strerror(errno)));
  if (::close(fd->release()) != 0) return fail_text(download::err_extract_file(std::strerror(errno)));
  return {};
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The folder an install is unpacked into before it replaces the model folder: beside it, so the
// swap is a rename on one file system.
fs::path staging_dir_of(const fs::path& target_dir) {
  fs::path t = target_dir;
  if (!t.has_filename()) t = t.parent_path();
  return t.parent_path() / ("." + t.filename().string() + ".staging");
}

// Replaces the model folder by the staging folder in one step: both swap places atomically and
// the old files are then removed, so the folder never holds a mix of two models.
Status swap_in(const fs::path& staging, const fs::path& target_dir) {
  sync_dir(staging);
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target_dir.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (err != ENOENT) return fail_text(download::err_create_target_file(std::strerror(err)));
    if (::rename(staging.c_str(), target_dir.c_str()) != 0)
      return fail_text(download::err_create_target_file(std::strerror(errno)));
  }
  sync_dir(target_dir.parent_path());
  std::error_code ec;
  fs::remove_all(staging, ec);  // now the previous model's files
  return {};
}

// One install at a time unpacks and swaps: they share the staging folder.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

// Extracts the listed files into a staging folder and, when at least one was written, swaps it in
// for the target folder; answers how many were written. On any failure the target folder stays
// exactly as it was.
Result<int> extract(const fs::path& archive, const fs::path& target_dir, const zip::ExtractLimits& limits) {
  log::outf("{} 开始解压到 {}", kTag, log::quoted(target_dir.string()));
  std::lock_guard lock(install_mutex());
  auto z = open_archive(archive);
  if (!z) return std::unexpected(z.error());

  fs::path staging = staging_dir_of(target_dir);
  std::error_code ec;
  fs::remove_all(staging, ec);  // left by an install that was killed
  fs::create_directories(staging, ec);
  if (ec) return fail_text(download::err_create_target_file(ec.message()));
  auto discard = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail_text(std::move(text));
  };

  zip::ExtractBudget budget(limits);
  auto into = zip::Extraction::open(staging, budget);
  if (!into) return discard(extract_error_text(into.error()));
  int written = 0;
  for (std::uint64_t i = 0; i < z->size(); ++i) {
    auto entry = z->entry(i);
    if (!entry) return discard(entry.error());
    auto name = wanted_name(entry->name);
    if (!name) continue;
    if (auto r = extract_entry(*z, *entry, *into, *name); !r) return discard(r.error());
    log::outf("{} 已解压: {} -> {}", kTag, *name, log::quoted((target_dir / std::string(*name)).string()));
    ++written;
  }
  if (written == 0) {
    fs::remove_all(staging, ec);
    return 0;
  }
  if (auto r = swap_in(staging, target_dir); !r) return discard(r.error());
  return written;
}

// An archive the server calls complete is taken only when its directory reads back whole.
bool archive_is_whole(const fs::path& archive) { return zip::Archive::open_file(archive).has_value(); }

}  // namespace

download::Settings install_download_settings() {
  download::Settings s;
  s.client.user_agent = "Mozilla/5.0";
  s.client.connect_timeout = std::chrono::seconds(10);
  s.client.read_timeout = std::chrono::seconds(30);
  s.client.tcp_keepalive = std::chrono::seconds(120);
  s.client.max_redirects = 10;
  s.stale_after = std::chrono::hours(24);
  s.attempt_limit = 3;
  s.retry_base = std::chrono::seconds(1);
  s.retry_cap = 3;
  return s;
}

Result<InstallOptions> default_install_options() {
  auto tmp = paths::user_temp_dir();
  if (!tmp) return fail_text(download::err_create_file(tmp.error()));
  return InstallOptions{local_model_dir(), *tmp / std::string(kArchiveName), install_download_settings()};
}

Result<std::string> install_rag_engine(const std::string& url, ProgressChannel& progress, const InstallOptions& options) {
  if (options.sha256 && !sha256::is_hex_digest(*options.sha256)) return fail_text(std::string(kBadArchiveDigest));
  std::error_code ec;
  fs::create_directories(options.target_dir, ec);
  if (ec) return fail("创建模型缓存目录失败: {}", ec.message());

  if (!progress.send(progress::starting())) return std::string(kStopped);
  // One archive file serves every install of this user: a second install (another call, another
  // instance) waits for the first instead of deleting its partial file under it.
  fs::path lock_file = options.archive;
  lock_file += ".lock";
  auto held = FileLock::take(lock_file);
  if (!held) return fail_text(download::err_create_file(held.error()));

  download::Settings s = options.download;
  s.cancel = nullptr;
  s.flush_on_complete = true;
  s.continue_partial = true;
  s.min_size = 0;
  s.verify_complete = archive_is_whole;
  s.log = {};
  s.log.stale = [] { log::outf("{} 残留文件超过 24 小时，删除重下", kTag); };
  s.log.source_changed = [] { log::outf("{} 残留文件来自其他下载地址，删除重下", kTag); };
  s.log.resume = [](std::uint64_t held) { log::outf("{} 断点续传: 已下载 {} bytes", kTag, held); };
  s.log.range_ignored = [] { log::outf("{} 服务器不支持 Range 请求，从头下载", kTag); };
  s.log.not_complete = [] { log::outf("{} 残留文件不完整，从头下载", kTag); };
  s.log.connect_failed = [](std::string_view cause, unsigned k, unsigned limit, std::chrono::milliseconds wait) {
    log::outf("{} 连接失败 ({}), 重试 {}/{} in {}s...", kTag, cause, k, limit, static_cast<double>(wait.count()) / 1000.0);
  };

  auto finish = download::run(options.archive, url, progress, std::move(s));
  if (!finish) return std::unexpected(finish.error());
  switch (finish->ending) {
    case download::Ending::complete: break;
    case download::Ending::stopped: return std::string(kStopped);
    case download::Ending::no_response: return fail("下载源重试耗尽: {}", finish->cause);
    case download::Ending::broken: return fail("传输中断重试耗尽: {}", finish->cause);
    case download::Ending::bad_status: return fail("下载源返回 HTTP {}", finish->cause);
    case download::Ending::cancelled: return std::string(kCancelled);  // no token is given: not reached
    case download::Ending::too_small: return fail("下载文件过小 ({} bytes)", finish->bytes);  // no minimum: not reached
  }

  if (options.sha256) {
    auto got = sha256::file_hex(options.archive);
    if (!got || !sha256::same(*got, *options.sha256)) {
      log::errf("{} 模型包校验失败: 期望 SHA-256 {}, 实际 {}", kTag, *options.sha256, got ? *got : got.error());
      download::remove_partial(options.archive);
      return fail_text(std::string(kArchiveDigestMismatch));
    }
  }
  if (!progress.send(progress::extracting())) return std::string(kStopped);
  auto written = extract(options.archive, options.target_dir, options.limits);
  if (!written) return std::unexpected(written.error());
  download::remove_partial(options.archive);
  if (*written == 0) return fail("zip 包中未找到模型文件 (model.onnx 等)，请检查包格式");

  if (!progress.send(progress::completed())) return std::string(kStopped);
  log::outf("{} 引擎安装完成", kTag);
  return std::string("安装完成");
}

}  // namespace orbitane::kb
