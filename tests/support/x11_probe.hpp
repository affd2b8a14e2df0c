#pragma once
// The X11 probe window (programs/x11_probe.cpp) run on a DesktopSession: start it with a title,
// class and place, then read what happened to it (keys, clicks, focus, pastes) as JSON objects.
//
//   auto probe = ProbeWindow::start(*session, {.title = "Probe A"});
//   ASSERT_TRUE(probe) << probe.error();
//   auto key = (*probe)->wait_for([](const Json& e) { return e["event"] == "key_press"; });
//
// The probe paints probe_pattern.hpp's pattern over its whole client area. It is ended (SIGKILL,
// by its pid) when the object is destroyed.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "support/desktop_session.hpp"
#include "support/probe_pattern.hpp"

namespace orbitane::test {

class ProbeWindow {
 public:
  struct Options {
    std::string title = "Orbitane Probe";
    std::string klass = "OrbitaneProbe";
    std::string instance = "orbitane-probe";
    int x = 100, y = 100;
    int width = 320, height = 200;
    bool hidden = false;   // created, never mapped
    int map_after_ms = 0;  // mapped this long after start
    std::string type;      // "utility" for a tool window
    bool wait_ready = true;  // start() returns once the window is shown (or created, when hidden)
  };

  static Result<std::unique_ptr<ProbeWindow>> start(const DesktopSession& session, Options options);
  ~ProbeWindow();
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // The probe's window (0 until it reported ready).
  std::uint64_t window() const { return window_; }
  pid_t pid() const { return child_->pid(); }

  // Waits for the first event (not yet taken by an earlier wait) that satisfies `pred`; the events
  // before it are kept in events(). Nothing when none came in time or the probe ended.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything it printed so far, after reading what is ready within `quiet` of silence.
  const std::vector<Json>& events(std::chrono::milliseconds quiet = std::chrono::milliseconds(0));
  void clear_events();
  // The text of every key press so far, in order.
  std::string typed_text(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

  // Sends one command line ("map", "unmap", "title T", "quit") and waits for its acknowledgement.
  Status command(const std::string& line);
  // The client area's place and size on the root window now.
  struct Area {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
  };
  Result<Area> where();
  // Ends the probe now (its window goes away with it).
  void end();

 private:
  explicit ProbeWindow(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  // Reads what is there, waiting at most `wait`; false at the end of the output.
  bool pump(std::chrono::milliseconds wait);

  std::unique_ptr<platform::ChildProcess> child_;
  std::uint64_t window_ = 0;
  std::string partial_;
  std::vector<Json> events_;
  std::size_t taken_ = 0;  // events_ before this index were consumed by wait_for
  bool ended_ = false;
};

}  // namespace orbitane::test
