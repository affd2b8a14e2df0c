/*
 * Drives the probe program over two pipes: commands go to its stdin as lines, and its stdout comes
 * back as one JSON object per line. pump() reads that pipe, cuts the bytes into lines and appends
 * the parsed events to events_. wait_for() walks events_ from taken_ and calls pump() when it runs
 * out. command() and where() write a line and wait for the answer that way, while events() and
 * typed_text() look at the whole list and leave taken_ alone.
 */
#include "support/x11_probe.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace orbitane::test {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<ProbeWindow>> ProbeWindow::start(const DesktopSession& session, Options o) {
  std::vector<std::string> args = {"--title", o.title, "--class",  o.klass,  "--instance", o.instance,
                                   "--x",     std::to_string(o.x), "--y", std::to_string(o.y),
                                   "--width", std::to_string(o.width), "--height", std::to_string(o.height)};
  if (o.hidden) args.push_back("--hidden");
  if (o.map_after_ms > 0) args.insert(args.end(), {"--map-after", std::to_string(o.map_after_ms)});
  if (!o.type.empty()) args.insert(args.end(), {"--type", o.type});
  // A probe that died must not take the test with it when a command is written to it.
  ::signal(SIGPIPE, SIG_IGN);
  platform::SpawnOptions so;
  so.pipe_stdin = true;
  so.pipe_stdout = true;
  auto child = session.spawn(ORBITANE_X11_PROBE, args, so);
  if (!child) return fail("cannot start the probe: {}", child.error());
  std::unique_ptr<ProbeWindow> p(new ProbeWindow(std::move(*child)));
  if (o.wait_ready) {
    // The delay before mapping is added to the 10 s allowed, so map_after_ms = 500 gives 10500 ms.
    auto ready = p->wait_for([](const Json& e) { return e.value("event", "") == "ready"; },
                             std::chrono::milliseconds(10000 + o.map_after_ms));
    if (!ready) {
      // The events seen and the exit state go into the error, to tell a probe that died from one
      // that is only slow.
      std::string seen;
      for (const auto& e : p->events_) seen += e.dump() + " ";
      auto status = p->child_->try_wait();
      return fail("the probe did not show its window (printed: {}; {})", seen,
                  status && *status ? fmt::format("exited with {}", **status) : std::string("still running"));
    }
  }
  return p;
}

ProbeWindow::~ProbeWindow() { end(); }

void ProbeWindow::end() {
  if (ended_) return;
  // From here on pump() returns false at once, so a later wait_for() finds only events that were
  // already read.
  ended_ = true;
  (void)child_->terminate();
  (void)child_->wait();
}

bool ProbeWindow::pump(std::chrono::milliseconds wait) {
  if (ended_) return false;
  pollfd p{child_->stdout_fd(), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A quiet pipe is not the end of the output: true with nothing added lets the caller decide by
  // its deadline or by the size of events_.
  if (r <= 0) return true;
  char buf[65536];
  ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
  if (n <= 0) return false;
  partial_.append(buf, static_cast<std::size_t>(n));
  // A read can end in the middle of a line. The tail stays in partial_ until a later read brings
  // its newline.
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    // With exceptions turned off, a line that is not JSON comes back as discarded and is skipped.
    auto j = Json::parse(partial_.substr(0, nl), nullptr, false);
    partial_.erase(0, nl + 1);
    if (j.is_discarded()) continue;
    if (j.value("event", "") == "ready") window_ = j.value("window", std::uint64_t{0});
    events_.push_back(std::move(j));
  }
  return true;
}

std::optional<Json> ProbeWindow::wait_for(const std::function<bool(const Json&)>& pred,
                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // taken_ also moves past events that do not match. With a key press and then a focus event in
    // the list, waiting for the focus event uses up both.
    for (; taken_ < events_.size(); ++taken_) {
      if (pred(events_[taken_])) return events_[taken_++];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!pump(std::min(left, std::chrono::milliseconds(50)))) {
      for (; taken_ < events_.size(); ++taken_) {
        if (pred(events_[taken_])) return events_[taken_++];
      }
      return std::nullopt;
    }
  }
}

const std::vector<Json>& ProbeWindow::events(std::chrono::milliseconds quiet) {
  // Ends at the first round that adds no event, so `quiet` limits each silence and not the total
  // time.
  while (true) {
    std::size_t before = events_.size();
    if (!pump(quiet) || events_.size() == before) break;
  }
  return events_;
}

void ProbeWindow::clear_events() {
  // Reads what already waits in the pipe, or events from before the clear would turn up after it.
  events(std::chrono::milliseconds(0));
  events_.clear();
  taken_ = 0;
}

std::string ProbeWindow::typed_text(std::chrono::milliseconds quiet) {
  std::string out;
  for (const auto& e : events(quiet)) {
    if (e.value("event", "") == "key_press") out += e.value("text", "");
  }
  return out;
}

Status ProbeWindow::command(const std::string& line) {
  std::string l = line + "\n";
  // With SIGPIPE ignored, writing to a dead probe returns -1 and ends up here as an error.
  if (::write(child_->stdin_fd(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    return fail_text("the probe does not read its commands");
  }
  // The acknowledgement must repeat the command text, so one for a different command is not
  // accepted.
  auto ack = wait_for([&](const Json& e) { return e.value("event", "") == "ack" && e.value("command", "") == line; });
  if (!ack) return fail("the probe did not acknowledge {}", line);
  return {};
}

}  // namespace orbitane::test

namespace orbitane::test {

Result<ProbeWindow::Area> ProbeWindow::where() {
  std::string l = "where\n";
  if (::write(child_->stdin_fd(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    return fail_text("the probe does not read its commands");
  }
  auto w = wait_for([](const Json& e) { return e.value("event", "") == "where"; });
  if (!w || !w->contains("x")) return fail_text("the probe did not say where it is");
  return Area{(*w)["x"].get<std::int32_t>(), (*w)["y"].get<std::int32_t>(), (*w)["width"].get<std::uint32_t>(),
              (*w)["height"].get<std::uint32_t>()};
}

}  // namespace orbitane::test
