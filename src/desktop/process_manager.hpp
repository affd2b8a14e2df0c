#pragma once
// The OCR helper process: a long-lived child that reads one JSON request per line on its standard
// input and prints one JSON reply per line, in order, on its standard output. Started on first use,
// restarted after it ended or was discarded; its standard error goes to the log.
//
// The shared application state. Requests are serialised by `mutex()`: the caller holds the lock
// for a whole exchange. The sender writes its line itself (a full pipe is waited on without a
// thread); the reply is read by the runtime thread it wakes and handed to the callback there, or
// by a blocked caller itself (see the future form).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/async_mutex.hpp"
#include "desktop/strict_json.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {

struct ProcessManagerOptions {
  std::chrono::milliseconds timeout{10'000};  // per request, from the end of the write
  std::size_t max_line = 16 * 1024 * 1024;     // a longer output line ends the helper's reader
};

class ProcessManager {
 public:
  using Reply = Result<StrictJson>;
  using ReplyFn = std::function<void(Reply)>;

  // Holds the path; starts nothing (a missing helper surfaces on first use). Ignores SIGPIPE for
  // the whole process, so writing to a helper that has ended is an error, not the end of Orbitane.
  ProcessManager(boost::asio::io_context& io, std::shared_ptr<platform::Processes> processes,
                 std::filesystem::path plugin_path, ProcessManagerOptions options = {});
  // Ends a running helper.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // The lock a request holds from before its start until its reply has been interpreted.
  AsyncMutex& mutex();

  // Writes `params` as one compact JSON line and calls `done` once with the helper's next reply,
  // parsed, on the runtime thread that read it; a request that fails before its line is written
  // whole may be answered on the calling thread, before this returns. Starts the helper when none
  // runs (or the last one has ended). The caller holds `lock` of mutex() until `done` has run. Errors:
  //   "Failed to spawn process: <reason>"              the helper cannot be started
  //   "Failed to write to stdin: <reason>"             the helper is discarded
  //   "Channel closed (process likely crashed)"        its output ended before the reply
  //   "Request timed out"                              no reply in time: the helper is ended
  void send_request(const AsyncMutex::Lock& lock, const Json& params, ReplyFn done);
  // The same for a caller that may block. The line is written before this returns; the future is
  // deferred: its get() waits on the calling thread, which reads the helper's output itself unless
  // another caller already does (wait_for and wait_until answer `deferred`).
  std::future<Reply> send_request(const AsyncMutex::Lock& lock, const Json& params);

  const std::filesystem::path& plugin_path() const;
  struct Impl;
  // A helper is held (started and not yet discarded). Thread-safe.
  bool running() const;
  // Requests written to the current helper and not yet answered. Thread-safe.
  std::size_t pending() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orbitane::desktop
