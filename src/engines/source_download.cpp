/*
 * Works through a list of download sources until one delivers a complete file that matches its
 * digest, where one is given. archive_job and sources_or prepare the input, download_from_sources
 * runs the loop, and end_of_download turns its outcome into an answer or lets the install go on.
 * The sources share one partial file, so what a failed source leaves there matters to the next.
 * Connection failures, broken transfers, bad statuses and digest mismatches move on to the next
 * source, while the other endings and local errors finish the loop.
 */
#include "engines/source_download.hpp"

#include "core/log.hpp"
#include "core/sha256.hpp"

namespace orbitane::engines {

SourceDownload archive_job(const EngineSettings& settings, std::string_view tag, std::filesystem::path partial,
                           const CancelToken& cancel) {
  SourceDownload job;
  job.tag = tag;
  job.partial = std::move(partial);
  job.settings.client = settings.download_client(settings.install_connect_timeout, settings.install_read_timeout);
  job.settings.attempt_limit = 3;
  job.settings.retry_base = settings.retry_base;
  job.settings.retry_cap = 3;
  job.settings.flush_on_complete = true;
  // A zip keeps its directory at the end, so a file cut short does not open as an archive; this
  // tells a finished leftover from a partial one.
  job.settings.verify_complete = [](const std::filesystem::path& p) { return zip::Archive::open_file(p).has_value(); };
  // Only the address is stored, so the token must outlive the job and its copies.
  job.settings.cancel = &cancel;
  return job;
}

Result<zip::Archive> open_downloaded_zip(const std::filesystem::path& path) {
  auto archive = zip::Archive::open_file(path);
  if (archive) return std::move(*archive);
  // Failing to open the file and failing to read it as a zip get different texts.
  return fail_text(archive.error().kind == zip::OpenFailure::open ? download::err_open_zip(archive.error().text)
                                                                  : download::err_parse_zip(archive.error().text));
}

std::optional<InstallClaim> InstallClaim::take(std::atomic<bool>& running) {
  // exchange sets the flag and returns its old value in one atomic step, so of two simultaneous
  // callers just one sees false and gets the claim.
  if (running.exchange(true)) return std::nullopt;
  return InstallClaim(running);
}

std::string wait_text(std::chrono::milliseconds wait) {
  // Whole seconds are shortened: 3000 ms gives "3s", while 1500 ms stays "1500ms".
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

std::vector<DownloadSource> sources_or(const std::optional<std::vector<std::string>>& urls,
                                       const std::optional<std::string>& sha256,
                                       const std::vector<DownloadSource>& built_in) {
  // An empty list counts like an absent one, so a caller cannot end up with no sources by passing
  // no addresses.
  if (!urls || urls->empty()) return built_in;
  std::vector<DownloadSource> out;
  for (const auto& u : *urls) out.push_back({u, sha256});
  return out;
}

Result<SourcesResult> download_from_sources(const std::vector<DownloadSource>& sources, const SourceDownload& job,
                                            ProgressChannel& progress) {
  // The callbacks below capture this string by value, so each owns its text.
  const std::string tag(job.tag);
  const std::size_t n = sources.size();
  // Counted from 1 because the number appears in the log and in progress messages. An empty list
  // skips the loop and ends as exhausted.
  for (std::size_t i = 1; i <= n; ++i) {
    const DownloadSource& src = sources[i - 1];
    log::outf("{} 尝试下载源 {}/{}: {}", tag, i, n, log::quoted(src.url));
    // The first source sends nothing here; the second sends "retrying" with 2. A failed send is
    // ignored and does not stop the download.
    if (i > 1) (void)progress.send(progress::retrying(static_cast<std::uint32_t>(i)));

    // A fresh copy for each source, since it is given callbacks and then moved into the download
    // while the job must stay usable for the next round.
    download::Settings s = job.settings;
    s.log.stale = [tag] { log::outf("{} 残留文件超过 24 小时，删除重下", tag); };
    s.log.source_changed = [tag] { log::outf("{} 残留文件来自其他下载源，从头下载", tag); };
    s.log.resume = [tag](std::uint64_t held) { log::outf("{} 断点续传: 已下载 {} bytes", tag, held); };
    s.log.range_ignored = [tag] { log::outf("{} 服务器不支持 Range 请求，从头下载", tag); };
    s.log.not_complete = [tag] { log::outf("{} 残留文件不完整，从头下载", tag); };
    s.log.connect_failed = [tag](std::string_view cause, unsigned k, unsigned limit, std::chrono::milliseconds w) {
      log::outf("{} 连接失败 ({}), 重试 {}/{} in {}...", tag, cause, k, limit, wait_text(w));
    };
    s.log.transfer_broken = [tag](std::uint64_t idle, std::string_view cause) {
      log::outf("{} 传输中断 ({}s idle): {}", tag, idle, cause);
    };
    if (job.source_lines) {
      s.log.retrying = [tag](std::uint64_t held, unsigned, unsigned, std::chrono::milliseconds w) {
        log::outf("{} 从 {} bytes 重试, {} 后...", tag, held, wait_text(w));
      };
    }
    s.log.cancelled = [] {};  // the installer writes its own line

    // The record beside the partial file names the source, so a file begun at another source
    // is started over here instead of being spliced.
    auto d = download::Download::open(job.partial, src.url, std::move(s));
    // An error from open or fetch is returned at once; only the endings in the switch below can
    // lead to another source.
    if (!d) return std::unexpected(d.error());
    auto f = (*d)->fetch(src.url, progress);
    if (!f) return std::unexpected(f.error());
    // A break leaves the switch and carries on with the next source; a return ends the whole
    // search.
    switch (f->ending) {
      case download::Ending::cancelled: return SourcesResult{SourcesEnd::cancelled, f->bytes};
      case download::Ending::stopped: return SourcesResult{SourcesEnd::stopped, f->bytes};
      // No other source is tried. The byte count goes back with the result so that a later step
      // can judge the size.
      case download::Ending::too_small: return SourcesResult{SourcesEnd::too_small, f->bytes};
      case download::Ending::no_response:
        log::outf("{} 下载源 {} 重试耗尽: {}", tag, i, f->cause);
        break;
      case download::Ending::broken:
        if (job.source_lines) log::outf("{} 下载源 {} 重试耗尽", tag, i);
        break;
      case download::Ending::bad_status:
        log::outf("{} 下载源 {} 返回 HTTP {}", tag, i, f->cause);
        break;
      case download::Ending::complete: {
        if (src.sha256) {
          d->reset();  // closes the file before it is read back
          auto got = sha256::file_hex(job.partial);
          if (!got) return std::unexpected(got.error());
          // On a mismatch the file is removed before moving on, so the next source starts from
          // nothing instead of resuming bytes that failed the check.
          if (!sha256::same(*got, *src.sha256)) {
            log::errf("{} 下载源 {} 的文件校验失败: 期望 SHA-256 {}, 实际 {}", tag, i, log::quoted(*src.sha256), *got);
            download::remove_partial(job.partial);
            break;
          }
          log::outf("{} 下载文件 SHA-256 校验通过", tag);
        } else {
          // Without a digest the file is accepted as it is, and the log records that it was not
          // verified.
          log::outf("{} 未提供 SHA-256，下载文件未经校验: {}", tag, log::quoted(src.url));
        }
        if (job.source_lines) log::outf("{} 下载完成 (源 {})", tag, i);
        std::error_code ec;
        // The size is read from disk; if that fails it is given as 0 and the download still counts
        // as complete.
        auto size = std::filesystem::file_size(job.partial, ec);
        return SourcesResult{SourcesEnd::complete, ec ? 0 : size};
      }
    }
    if (job.source_lines) log::outf("{} 下载源 {}/{} 失败，尝试下一个...", tag, i, n);
  }
  return SourcesResult{SourcesEnd::exhausted, 0};
}

// An empty optional tells the caller to go on with the install; a value is the final answer,
// either a result or an error.
std::optional<Result<Json>> end_of_download(const SourcesResult& result, std::string_view tag, CancelToken& cancel,
                                            const SourcesTexts& texts) {
  switch (result.end) {
    case SourcesEnd::complete: return std::nullopt;
    case SourcesEnd::too_small:
      // With no text for this case the short file passes through as if complete, which leaves the
      // verdict to the caller's own size check. The server install relies on this.
      if (!texts.too_small) return std::nullopt;
      return fail_text(std::string(*texts.too_small));
    case SourcesEnd::cancelled:
      log::outf("{} {}", tag, texts.cancelled_line);
      // Lowers the flag once the cancellation has been answered, so the same request does not
      // carry over into a later install. A stopped download leaves the flag alone.
      cancel.reset();
      return Json(std::string(kCancelled));
    case SourcesEnd::stopped: return Json(std::string(kStopped));
    case SourcesEnd::exhausted: break;
  }
  return fail_text(std::string(texts.exhausted));
}

}  // namespace orbitane::engines
