#pragma once
// A DevTools protocol connection over a browser's pipe transport (--remote-debugging-pipe): JSON
// messages, each ended by a NUL byte; commands go to the browser's descriptor 3, replies and
// events come from its descriptor 4. No port is opened, so no other program on the machine can
// reach the browser.
//
// Blocking and for one thread at a time: each call waits on its caller's thread for its reply,
// the end of the connection, its time limit or the cancel token. The browser's standard error is
// drained meanwhile (a browser blocked on a full pipe would stop answering); its last line is
// kept for error texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::desktop {

struct DevToolsPipeOptions {
  // A message the browser writes beyond this size is skipped (its command fails) instead of held.
  std::size_t max_message = std::size_t{64} << 20;
  // Events kept for wait_event; the oldest go first.
  std::size_t max_events = 4096;
  // Raised when the application quits: waits end at once with kQuitting.
  const CancelToken* cancel = nullptr;
};

inline constexpr std::string_view kDevToolsClosed = "the browser closed the DevTools connection";
inline constexpr std::string_view kQuitting = "the application is quitting";

// "20 s", "1500 ms": a time limit as error texts show it.
std::string duration_text(std::chrono::milliseconds d);

class DevToolsPipe {
 public:
  // Uses (does not own) the descriptors: the pipe the browser reads commands from, the one it
  // writes messages to, and its standard error (-1: not drained). They are made non-blocking.
  DevToolsPipe(int to_browser, int from_browser, int browser_stderr, DevToolsPipeOptions options = {});
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends `method` with `params` (an object) to the target session `session`, or to the browser
  // itself when it is empty, and waits up to `limit` for the reply. Result: the reply's "result"
  // object ({} when it has none). Errors: the browser's own message for a refused command;
  // kDevToolsClosed; "no answer from the browser within <limit>"; kQuitting; the system's text of
  // a failed write; "the browser's answer is larger than <n> bytes"; "the browser's answer cannot
  // be read: " and the parser's text.
  Result<Json> call(std::string_view method, const Json& params, std::string_view session,
                    std::chrono::milliseconds limit);

  // Waits up to `limit` for an event that `match` accepts, looking first at the events that came
  // while earlier calls waited; the events it passes over are dropped. None when the limit
  // passes. Errors: kDevToolsClosed, kQuitting, a read error.
  Result<std::optional<Json>> wait_event(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds limit);

  // A command to send back at once, without waiting for its reply, when an event comes: what
  // `responder` answers for the event (an object with "method", "params" and, for a target,
  // "sessionId"), or nothing. It runs inside the waits of call and wait_event.
  using Responder = std::function<std::optional<Json>(const Json& event)>;
  void set_responder(Responder responder) { responder_ = std::move(responder); }

  // Waits up to `limit` for the browser to close its end of the connection; true when it has.
  bool wait_closed(std::chrono::milliseconds limit);
  bool closed() const { return eof_; }

  // Takes what the browser's standard error holds now, without waiting.
  void drain_stderr() { read_stderr(); }

  // The last non-empty line the browser wrote to its standard error, trimmed and cut to 300
  // bytes; empty when there is none.
  std::string last_error_line() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Moves bytes until `done` holds, the connection ends or `deadline` passes. Error: kQuitting or
  // a system error text; reaching the deadline or the end is no error (the caller looks).
  Status pump(Clock::time_point deadline, const std::function<bool()>& done);
  Status read_messages();
  void read_stderr();
  void take_message(std::string_view text);
  void deliver_reply(std::int64_t id, Result<Json> reply);
  void refuse_skipped();  // fails the command whose answer was too large
  // Queues a command behind those not yet written; its id.
  std::int64_t queue(std::string_view method, const Json& params, std::string_view session);

  int to_, from_, err_;
  bool eof_ = false;
  DevToolsPipeOptions options_;
  std::int64_t next_id_ = 0;
  std::string outgoing_;     // whole commands, not yet (fully) written
  Responder responder_;
  std::string incoming_;     // bytes of a message not yet ended
  bool skipping_ = false;    // inside a message beyond max_message
  std::optional<std::int64_t> skipped_id_;
  std::int64_t awaited_ = -1;
  std::optional<Result<Json>> reply_;
  std::deque<Json> events_;
  std::string stderr_tail_;
};

}  // namespace orbitane::desktop
