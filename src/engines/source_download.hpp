#pragma once
// The download of an installer that has several sources: each source in turn, with retries, until
// one delivers the whole file. A partial file is continued only from the source it came from; a
// source whose file does not match the expected SHA-256 counts as failed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/download.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "core/zip_archive.hpp"
#include "engines/engine_settings.hpp"

namespace orbitane::engines {

struct SourceDownload {
  std::string_view tag;  // "[LlamaEngine]"
  std::filesystem::path partial;
  download::Settings settings;  // client, stale rule, attempts, waits, minimum size, cancel token
  // The engine installer writes a line per source outcome; the Python installer fewer.
  bool source_lines = true;
};

enum class SourcesEnd { complete, cancelled, stopped, exhausted, too_small };

struct SourcesResult {
  SourcesEnd end = SourcesEnd::complete;
  std::uint64_t bytes = 0;  // the file's size at the end
};

// The download job of an archive installer: the install client, 3 retries per source waiting 2, 4,
// 8 s, the archive flushed when complete and taken on a 416 only when its directory reads back
// whole, the installer's cancel token. The caller adds the stale rule and minimum size.
SourceDownload archive_job(const EngineSettings& settings, std::string_view tag, std::filesystem::path partial,
                           const CancelToken& cancel);

// Opens a downloaded archive; the error is "打开 zip 失败: {}" or "解析 zip 失败: {}".
Result<zip::Archive> open_downloaded_zip(const std::filesystem::path& archive);

// One install of a kind at a time: two would write one archive. Holds the claim while it lives.
class InstallClaim {
 public:
  // None when an install of this kind runs.
  static std::optional<InstallClaim> take(std::atomic<bool>& running);
  InstallClaim(InstallClaim&& o) noexcept : running_(std::exchange(o.running_, nullptr)) {}
  InstallClaim(const InstallClaim&) = delete;
  ~InstallClaim() {
    if (running_) running_->store(false);
  }

 private:
  explicit InstallClaim(std::atomic<bool>& r) : running_(&r) {}
  std::atomic<bool>* running_;
};

// Tries the sources in order. Sends "retrying:"n (a failed send is ignored) and the job's
// "downloading:" messages. A file error fails with its own text.
Result<SourcesResult> download_from_sources(const std::vector<DownloadSource>& sources, const SourceDownload& job,
                                            ProgressChannel& progress);

// How an archive installer words the end of its download: the line it logs (after its tag) when
// the user cancelled, the error when every source failed, and the error for a file below the
// minimum size (none: the installer judges the size itself and goes on).
struct SourcesTexts {
  std::string_view cancelled_line;
  std::string_view exhausted;
  std::optional<std::string_view> too_small;
};

// What a download's end means for the install: none to go on to unpacking, else the install's
// answer ("Cancelled", resetting the cancel token; "Stopped") or its error.
std::optional<Result<Json>> end_of_download(const SourcesResult& result, std::string_view tag, CancelToken& cancel,
                                            const SourcesTexts& texts);

// "2s", or "5ms" for a wait that is no whole number of seconds (tests run with short waits).
std::string wait_text(std::chrono::milliseconds wait);

// Sources from a call's list of addresses (all with the call's digest, if any), or the settings' list when the call gives
// none.
std::vector<DownloadSource> sources_or(const std::optional<std::vector<std::string>>& urls,
                                       const std::optional<std::string>& sha256,
                                       const std::vector<DownloadSource>& built_in);

}  // namespace orbitane::engines
