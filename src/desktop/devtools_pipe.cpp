/*
 * One poll loop, pump, does the waiting for call, wait_event and wait_closed: it writes queued
 * commands, drains standard error and reads messages until the caller's condition holds. The bytes
 * read are split at NULs and each message becomes either a reply, kept only if its id is the
 * awaited one, or an event, queued for wait_event. The end of the connection is recorded in eof_
 * and never cleared, and pump does not report it as an error, so callers look at their own result
 * first and at eof_ afterwards.
 */
#include "desktop/devtools_pipe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/trim.hpp"
#include "core/utf8.hpp"

namespace orbitane::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Cancellation is looked at this often while a wait goes on.
constexpr std::chrono::milliseconds kSlice{100};
// The tail may grow to twice this size before it is cut back, so bytes are not moved on each read.
constexpr std::size_t kStderrKept = 8 * 1024;
constexpr std::size_t kErrorLineShown = 300;

void make_non_blocking(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The id of a reply from its first bytes ({"id":N,...}: the browser writes the id first), for a
// message too large or too deep to be parsed whole.
std::optional<std::int64_t> leading_id(std::string_view text) {
  auto skip_space = [&] {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
      text.remove_prefix(1);
  };
  auto expect = [&](std::string_view what) {
    skip_space();
    if (!text.starts_with(what)) return false;
    text.remove_prefix(what.size());
    return true;
  };
  if (!expect("{") || !expect("\"id\"") || !expect(":")) return std::nullopt;
  skip_space();
  std::int64_t id = 0;
  std::size_t digits = 0;
  // Eighteen digits at most keep the value below 10^18, which fits a signed 64-bit integer without
  // overflow.
  while (digits < text.size() && digits < 18 && text[digits] >= '0' && text[digits] <= '9') {
    id = id * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return id;
}

std::string text_of_key(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  // The length is tested first, so the indexes up to at + 5 stay inside the text. It also lets the
  // caller ask about a position past the end and get -1.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Page strings may hold unpaired UTF-16 surrogates (a text cut in the middle of an emoji), which
// the browser writes as lone escapes and a strict parser refuses: each becomes U+FFFD, in place
// (the two escapes have the same length). Empty when there is none.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> mended;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape, an escaped backslash too
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // The copy is made at the first lone surrogate only. Six characters replace six, so i means
      // the same place in text and in the copy.
      if (!mended) mended.emplace(text);
      mended->replace(i, 6, "\\ufffd");
    }
    i += 6;
  }
  return mended;
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

DevToolsPipe::DevToolsPipe(int to_browser, int from_browser, int browser_stderr, DevToolsPipeOptions options)
    : to_(to_browser), from_(from_browser), err_(browser_stderr), options_(options) {
  // A write to a browser that has gone must fail with EPIPE, not end this process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  make_non_blocking(to_);
  make_non_blocking(from_);
  make_non_blocking(err_);
  // Without a descriptor to read from, the connection starts as closed, and call fails before it
  // queues anything.
  eof_ = from_ < 0;
}

std::int64_t DevToolsPipe::queue(std::string_view method, const Json& params, std::string_view session) {
  // Ids start at 1, so none can equal the -1 that awaited_ holds while no call waits.
  const std::int64_t id = ++next_id_;
  Json message{{"id", id}, {"method", method}, {"params", params.is_object() ? params : Json::object()}};
  if (!session.empty()) message["sessionId"] = session;
  outgoing_ += to_compact(message);
  outgoing_.push_back('\0');
  return id;
}

Result<Json> DevToolsPipe::call(std::string_view method, const Json& params, std::string_view session,
                                std::chrono::milliseconds limit) {
  if (eof_) return fail_text(std::string(kDevToolsClosed));
  // The id is set and an old reply cleared before pump runs, because the answer may be read in its
  // first pass. Setting awaited_ back to -1 afterwards makes deliver_reply drop an answer that
  // comes after the limit.
  awaited_ = queue(method, params, session);
  reply_.reset();
  Status st = pump(Clock::now() + limit, [&] { return reply_.has_value(); });
  awaited_ = -1;
  if (!st) return std::unexpected(st.error());
  // The reply is looked at before eof_, so an answer read just before the browser closed its end
  // still counts.
  if (reply_) return std::move(*reply_);
  if (eof_) return fail_text(std::string(kDevToolsClosed));
  if (!outgoing_.empty()) {
    // The browser stopped reading: a command half written cannot be finished later without
    // corrupting the stream, so the connection counts as ended.
    outgoing_.clear();
    eof_ = true;
  }
  return fail("no answer from the browser within {}", duration_text(limit));
}

Result<std::optional<Json>> DevToolsPipe::wait_event(const std::function<bool(const Json&)>& match,
                                                     std::chrono::milliseconds limit) {
  std::optional<Json> found;
  // Takes events off the queue until one matches, so those passed over are gone for later waits
  // too. It serves both as the first look and as pump's condition, which examines new events after
  // each pass.
  auto look = [&] {
    while (!found && !events_.empty()) {
      Json e = std::move(events_.front());
      events_.pop_front();
      if (match(e)) found = std::move(e);
    }
    return found.has_value();
  };
  // Events already queued are searched before eof_ is tested, so they can still be found after the
  // connection has ended.
  if (look()) return found;
  if (eof_) return fail_text(std::string(kDevToolsClosed));
  Status st = pump(Clock::now() + limit, look);
  if (!st) return std::unexpected(st.error());
  if (found) return found;
  if (eof_) return fail_text(std::string(kDevToolsClosed));
  return std::optional<Json>();
}

bool DevToolsPipe::wait_closed(std::chrono::milliseconds limit) {
  // The condition never holds, so pump returns on the end, the deadline or an error. Its status is
  // ignored because eof_ alone is the answer; messages read meanwhile are handled as usual.
  if (!eof_) (void)pump(Clock::now() + limit, [] { return false; });
  return eof_;
}

std::string DevToolsPipe::last_error_line() const {
  // Walks backwards line by line: for "a", "b" and a blank line, the blank one is skipped and "b"
  // is returned.
  std::string_view rest = stderr_tail_;
  while (!rest.empty()) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = trim(line);
    if (line.empty()) continue;
    // Invalid bytes are replaced before the cut, since that can change the length. The cut then
    // moves back to a character boundary, so a character lying across byte 300 is left out whole.
    std::string shown = utf8::lossy(line);
    shown.resize(utf8::floor_boundary(shown, std::min(shown.size(), kErrorLineShown)));
    return shown;
  }
  return {};
}

Status DevToolsPipe::pump(Clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    // The order decides which outcome wins: a condition already met comes before the end of the
    // connection, then cancellation, then the deadline. A zero limit therefore still succeeds when
    // the result is there.
    if (done()) return {};
    if (eof_) return {};
    if (options_.cancel && options_.cancel->cancelled()) return fail_text(std::string(kQuitting));
    const auto now = Clock::now();
    if (now >= deadline) return {};
    const auto wait = std::min<Clock::duration>(deadline - now, kSlice);
    // poll ignores negative descriptors. The write end is watched only while bytes are queued,
    // because an idle pipe is always writable and would make the loop spin.
    std::array<pollfd, 3> fds{pollfd{from_, POLLIN, 0}, pollfd{err_, POLLIN, 0},
                              pollfd{outgoing_.empty() ? -1 : to_, POLLOUT, 0}};
    // Rounded up: 0.4 ms left would otherwise become a timeout of 0 and poll would return at once,
    // over and over, until the deadline.
    int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_text(std::strerror(errno));
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      // The pipe may take only part of the queue; the bytes it took are removed and the rest waits
      // for the next pass. EPIPE means that the reader has gone and is treated as the end of the
      // connection, not as an error.
      ssize_t w = ::write(to_, outgoing_.data(), outgoing_.size());
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EPIPE) {
          eof_ = true;
          return {};
        }
        return fail_text(std::strerror(errno));
      }
      if (w > 0) outgoing_.erase(0, static_cast<std::size_t>(w));
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_stderr();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (Status st = read_messages(); !st) return st;
    }
  }
}

void DevToolsPipe::read_stderr() {
  if (err_ < 0) return;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    ssize_t r = ::read(err_, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) err_ = -1;  // ended; poll skips a negative descriptor
    // Besides the end, this covers an empty pipe, which a non-blocking read reports as EAGAIN.
    if (r <= 0) return;
    stderr_tail_.append(buf.data(), static_cast<std::size_t>(r));
    if (stderr_tail_.size() > 2 * kStderrKept) stderr_tail_.erase(0, stderr_tail_.size() - kStderrKept);
  }
}

Status DevToolsPipe::read_messages() {
  std::array<char, 256 * 1024> buf;
  // Reads until the pipe is empty or ended. A chunk may hold several messages or a piece of one,
  // so incoming_, skipping_ and skipped_id_ carry the state from one read to the next.
  for (;;) {
    ssize_t r = ::read(from_, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return fail_text(std::strerror(errno));
    }
    if (r == 0) {
      eof_ = true;
      return {};
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(r));
    while (!chunk.empty()) {
      const auto nul = chunk.find('\0');
      const bool ended = nul != std::string_view::npos;
      const std::string_view part = chunk.substr(0, nul);
      if (skipping_) {
        if (!ended) break;
        skipping_ = false;
        refuse_skipped();
      } else if (incoming_.size() + part.size() > options_.max_message) {
        // Only the id is kept, from the message's first bytes.
        if (incoming_.size() < 64) incoming_.append(part.substr(0, 64 - incoming_.size()));
        // The id is taken now because the rest of the message is thrown away. It waits in
        // skipped_id_ until the closing NUL arrives, perhaps many reads later, and refuse_skipped
        // then fails the command.
        skipped_id_ = leading_id(incoming_);
        incoming_.clear();
        if (!ended) {
          skipping_ = true;
          break;
        }
        refuse_skipped();
      } else if (!ended) {
        incoming_.append(part);
        break;
      } else if (incoming_.empty()) {
        // A message lying whole in the chunk is parsed straight from the buffer, without a copy
        // into incoming_.
        take_message(part);
      } else {
        incoming_.append(part);
        take_message(incoming_);
        incoming_.clear();
      }
      // Reached only when a NUL was found, since each branch for an unfinished message breaks out
      // first; nul is therefore a valid position here.
      chunk.remove_prefix(nul + 1);
    }
  }
}

void DevToolsPipe::refuse_skipped() {
  // An oversized event has no leading id and is dropped without a trace.
  if (skipped_id_) deliver_reply(*skipped_id_, fail("the browser's answer is larger than {} bytes", options_.max_message));
  skipped_id_.reset();
}

void DevToolsPipe::take_message(std::string_view text) {
  const auto mended = mend_lone_surrogates(text);
  // From here text points into mended, which has to live until parsing is done.
  if (mended) text = *mended;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    // Only a reply matters when it cannot be read: its command fails instead of waiting out its limit.
    if (auto id = leading_id(text)) {
      deliver_reply(*id, fail("the browser's answer cannot be read: {}", parsed ? "not an object" : parsed.error()));
    }
    return;
  }
  Json& m = *parsed;
  // An integer id marks a reply and is tested before "method", which marks an event. Within a
  // reply, "error" takes precedence over "result".
  if (auto id = m.find("id"); id != m.end() && id->is_number_integer()) {
    if (auto err = m.find("error"); err != m.end()) {
      std::string why;
      if (err->is_object() && err->contains("message") && (*err)["message"].is_string()) {
        why = (*err)["message"].get<std::string>();
      } else {
        why = to_compact(*err);
      }
      deliver_reply(id->get<std::int64_t>(), fail_text(std::move(why)));
      return;
    }
    auto result = m.find("result");
    deliver_reply(id->get<std::int64_t>(),
                  result != m.end() && result->is_object() ? std::move(*result) : Json::object());
    return;
  }
  if (m.contains("method")) {
    if (responder_) {
      if (auto reply = responder_(m); reply && reply->is_object()) {
        const Json& params = reply->contains("params") ? (*reply)["params"] : Json::object();
        // This only appends to outgoing_; pump writes it on a later pass. The command's id is
        // never the awaited one, so deliver_reply drops its answer.
        queue(text_of_key(*reply, "method"), params, text_of_key(*reply, "sessionId"));
      }
    }
    // The event is queued even when the responder has answered it. It is moved from here, so the
    // responder has to run first.
    events_.push_back(std::move(m));
    if (events_.size() > options_.max_events) events_.pop_front();
  }
}

void DevToolsPipe::deliver_reply(std::int64_t id, Result<Json> reply) {
  // Replies to commands that were given up on are dropped.
  if (id == awaited_ && !reply_) reply_ = std::move(reply);
}

}  // namespace orbitane::desktop
