#pragma once
// The resumable download shared by the model download and the installers: one remote file into a
// partial file on disk, continued with an HTTP Range request when an earlier attempt left part of
// it, restarted when the server ignores the range, retried with growing waits, cancellable, and
// ended quietly with "Stopped" when nobody listens on the progress channel any more.
//
// A partial file is tied to the source it came from by a small record beside it (the partial
// file's name + ".source"): a partial file recorded for another source, or with no record, is
// started over rather than spliced onto a different file.
//
// Blocking: the job runs its requests and waits on the calling thread (the blocking pool).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/http_client.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"

namespace orbitane::download {

// Shared error texts; the cause's own description takes the place of the braces.
std::string err_create_file(std::string_view cause);         // "创建文件失败: {}"
std::string err_open_file(std::string_view cause);           // "打开文件失败: {}"
std::string err_create_target_file(std::string_view cause);  // "创建目标文件失败: {}"
std::string err_open_zip(std::string_view cause);            // "打开 zip 失败: {}"
std::string err_parse_zip(std::string_view cause);           // "解析 zip 失败: {}"
std::string err_extract_file(std::string_view cause);        // "解压文件失败: {}"

// Now (wall clock) minus the file's last modification time; none when the time cannot be read or
// lies in the future. Never fails.
std::optional<std::chrono::seconds> file_age(const std::filesystem::path& file);

// The whole percentage of `held` out of `total`, cut toward zero and never above 100; none when
// the total is unknown (0).
std::optional<std::uint32_t> percentage(std::uint64_t held, std::uint64_t total);

// The user's log lines, each optional; the user writes them with its own tag and texts.
struct Log {
  std::function<void()> stale;                          // the partial file was too old: started over
  std::function<void()> source_changed;                 // the partial file is not of this source: started over
  std::function<void(std::uint64_t held)> resume;       // continuing a partial file
  std::function<void()> range_ignored;                  // 200 to a range request: started over
  std::function<void()> not_complete;                   // 416, but the partial file is not the whole file
  // No response; the k-th retry follows after `wait`.
  std::function<void(std::string_view cause, unsigned k, unsigned limit, std::chrono::milliseconds wait)> connect_failed;
  std::function<void(std::uint64_t idle_seconds, std::string_view cause)> transfer_broken;
  std::function<void(std::uint64_t held, unsigned k, unsigned limit, std::chrono::milliseconds wait)> retrying;
  std::function<void()> cancelled;
};

// A user's parameters. Every wait and limit is here so tests can run in milliseconds.
struct Settings {
  http::ClientOptions client;
  // A partial file from an earlier call is continued unless it is older than this (an age equal
  // to it is not older). None: never stale.
  std::optional<std::chrono::seconds> stale_after;
  bool continue_partial = true;  // false: every call starts with an empty file
  unsigned attempt_limit = 5;    // failed attempts in a row (without data) before giving up
  // The k-th retry waits retry_base * 2^min(k, retry_cap): 2, 4, 8, 16, 16 s with base 1 s, cap 4.
  std::chrono::milliseconds retry_base{1000};
  unsigned retry_cap = 4;
  std::uint64_t min_size = 0;  // a finished file below this many bytes is deleted (Ending::too_small)
  bool flush_on_complete = false;  // fsync the finished file before answering
  // Asked when the server answers 416 to a range request and the size it states (if any) matches:
  // true takes the partial file as complete, false starts it over. Empty: always complete.
  std::function<bool(const std::filesystem::path&)> verify_complete;
  const CancelToken* cancel = nullptr;  // looked at before every request, after every read and during waits
  Log log;
};

enum class Ending {
  complete,     // the partial file holds the whole remote file, as far as the server told
  cancelled,    // the cancel token was raised; the partial file was deleted
  stopped,      // a progress message could not be delivered; the partial file stays
  no_response,  // no response after the attempts; `cause` is the last failure; the partial file stays
  broken,       // the body broke off after the attempts; `cause` as above; the partial file stays
  bad_status,   // a status other than 2xx (or 416 to a range); `cause` is "404 Not Found"; never retried
  too_small,    // finished below min_size; the partial file was deleted; `bytes` is its size
};

struct Finish {
  Ending ending = Ending::complete;
  std::string cause;
  std::uint64_t bytes = 0;  // bytes held when the job ended
};

// One job on one partial file. Not shared between threads.
class Download {
 public:
  // Opens or creates the partial file (the stale rule, the source record) and builds the client.
  // `source_id` names what the partial file holds; usually the URL, mirrors of one file may share
  // one. Fails with err_create_file / err_open_file, or the cause's own text.
  static Result<std::unique_ptr<Download>> open(std::filesystem::path partial, std::string source_id,
                                                Settings settings);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Fetches the rest of the file from `url`, sending "downloading:" percentages (never
  // "starting" or "completed": those are the user's). A file error fails with its own text.
  // After Ending::complete the file stays open until the job is destroyed; other endings
  // that keep the partial file leave it ready for fetch() from the next source.
  Result<Finish> fetch(const std::string& url, ProgressChannel& progress);

  std::uint64_t bytes_held() const { return held_; }
  const std::filesystem::path& path() const { return partial_; }

 private:
  Download(std::filesystem::path partial, std::string source_id, Settings settings);
  Status reset_file();
  Status write_record();
  Finish cancel_job();
  bool wait(std::chrono::milliseconds d);
  std::chrono::milliseconds retry_wait(unsigned k) const;

  std::filesystem::path partial_;
  std::string source_id_;
  Settings settings_;
  std::unique_ptr<http::Client> client_;
  int fd_ = -1;
  std::uint64_t held_ = 0;
  std::uint32_t highest_sent_ = 0;
};

// The common case, one source: open + fetch.
Result<Finish> run(const std::filesystem::path& partial, const std::string& url, ProgressChannel& progress,
                   Settings settings);

// Deletes a partial file and its source record; failures are ignored.
void remove_partial(const std::filesystem::path& partial);

}  // namespace orbitane::download
