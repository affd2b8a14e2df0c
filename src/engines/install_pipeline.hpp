#pragma once
// The road every engine installer takes: one install of a kind at a time, the archive downloaded
// (from sources into a file, or as one body into memory) and checked, unpacked by the installer's
// own step, the partial file removed, the end told. An installer states its texts and options and
// the steps of its own; a step it does not take stays empty.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "engines/memory_fetch.hpp"
#include "engines/source_download.hpp"

namespace orbitane::engines {

// The sources tried in turn into a file; the job's partial path is the archive step's answer.
struct SourcesRoad {
  std::vector<DownloadSource> sources;
  SourceDownload job;
  SourcesTexts texts;
};

// One body into memory, checked against the source's digest when it has one. The lines are logged
// after the tag: `fetching` with the quoted address before the download, `fetched` with the body's
// size after it, then `verified` or, without a digest, `unverified`.
struct MemoryRoad {
  DownloadSource source;
  http::ClientOptions client;
  std::string_view client_failed;  // "{}" takes the cause
  std::size_t limit = 0;
  FetchTexts texts;
  std::string_view fetching;
  std::optional<std::string_view> fetched;
  std::optional<std::string_view> verified;
  std::optional<std::string_view> unverified;
};

// What the download brought: the file and its size on the sources road, the body on the memory road.
struct Downloaded {
  std::filesystem::path file;
  std::uint64_t bytes = 0;
  std::string body;
};

struct InstallRecord {
  std::string_view tag;                  // "[LlamaEngine]"
  std::atomic<bool>* running = nullptr;  // the claim of installs of this kind; none: no claim
  std::string_view busy;                 // the refusal while an install of this kind runs
  CancelToken* cancel = nullptr;         // reset when the install starts; the sources road needs it
  std::variant<SourcesRoad, MemoryRoad> road;
  // The messages sent before the download, after it, and "completed" at the end. A failed send
  // answers "Stopped" unless the record ignores it.
  std::optional<Json> start;
  std::vector<Json> downloaded;
  bool completed = true;
  bool ignore_failed_sends = false;
  std::optional<std::string_view> done;  // logged after the tag when the install succeeded
  std::string_view answer;
};

struct InstallSteps {
  // Makes the folders ready once the claim is held; answers where the sources road's archive goes.
  std::function<Result<std::filesystem::path>()> archive;
  std::function<void(const std::filesystem::path& archive)> started;  // after the start message
  std::function<Status(const Downloaded&)> check;                     // before the unpacking
  std::function<Status(const Downloaded&)> unpack;
  std::function<Status()> finish;  // after the unpacking and the partial file's removal
};

class InstallPipeline {
 public:
  InstallPipeline(InstallRecord record, InstallSteps steps) : record_(std::move(record)), steps_(std::move(steps)) {}

  // The install's answer: the record's, "Cancelled" or "Stopped"; or the first failing step's error.
  // `progress` may be null (nothing is sent) except on the sources road.
  Result<Json> run(ProgressChannel* progress) const;

 private:
  bool send(ProgressChannel* progress, const Json& message) const;
  // None to go on to the unpacking, else the install's answer.
  std::optional<Result<Json>> download_sources(const SourcesRoad& road, const std::filesystem::path& archive,
                                               ProgressChannel& progress, Downloaded& got) const;
  Status download_memory(const MemoryRoad& road, Downloaded& got) const;

  InstallRecord record_;
  InstallSteps steps_;
};

}  // namespace orbitane::engines
