#pragma once
// A private desktop for tests that need a display, a window manager or a session bus.
//
//   auto session = DesktopSession::start();          // Xvfb, openbox, D-Bus
//   ASSERT_TRUE(session) << session.error();
//   platform::X11Options x{(*session)->display()};   // services on that display
//   auto child = (*session)->spawn("my-fixture", {}); // a program on it
//
// What it starts, each as its own process group, all ended by their groups when it is destroyed
// (SIGTERM, then SIGKILL after a grace period), in the reverse order:
//   - Xvfb on a free display number it reports itself (-displayfd), never listening on TCP, not
//     resetting when its last client leaves; the screen holds `monitors` RandR monitors of the
//     given size side by side, the first one primary, named "MON-0", "MON-1", ...;
//   - openbox with a quiet configuration (no key or mouse bindings, no animations), ready once it
//     has announced itself on the root window (EWMH);
//   - a private D-Bus session bus (dbus-daemon) at a socket in the private runtime folder;
//   - with `accessibility`, the accessibility bus launcher on that session bus, ready once the
//     launcher answers on the session bus with the accessibility bus address;
// Each program it starts dies with the test program; what those start in turn (the accessibility
// bus launcher's dbus-daemon) is ended by a keeper process once the test program has gone without
// ending the session (killed, a sanitizer's exit, a runner's timeout). Every program started
// through the session, and what it starts, carries XDG_RUNTIME_DIR=<dir>/runtime: by that the
// keeper knows them (support/session_processes.hpp). When the session ends or its program dies,
// no process of it is left and its folder is gone.
// Nothing of the caller's desktop is used: not its DISPLAY, not its bus, not its HOME. The session
// has a private folder (removed at the end) holding `home` (HOME and the XDG folders of every
// program started through it) and `runtime` (XDG_RUNTIME_DIR, mode 0700).
//
// A session costs a few hundred milliseconds to start: share one per test suite where the tests
// do not disturb each other (desktop_test.hpp's fixture does that). Not thread-safe: start, use and end it from one thread (the programs
// it starts may of course be used from any).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbitane::test {

class DesktopSession {
 public:
  struct Options {
    int monitors = 2;
    std::uint32_t monitor_width = 1920;
    std::uint32_t monitor_height = 1080;
    bool window_manager = true;
    bool dbus = true;
    bool accessibility = false;  // needs dbus
    std::optional<int> dpi;      // the Xft.dpi resource; unset: none (scale 1.0)
    std::chrono::milliseconds start_timeout{15000};  // for each program to become ready
  };

  struct Rect {
    std::int32_t x, y;
    std::uint32_t width, height;
  };

  // Starts the desktop. Error: which program could not be started or did not become ready (with
  // its exit status when it ended first), or that the bus socket's path would be too long for the
  // temporary folder. Whatever was started is ended again on failure.
  static Result<std::unique_ptr<DesktopSession>> start(Options options);
  static Result<std::unique_ptr<DesktopSession>> start() { return start(Options{}); }
  // The options of a session for tests of bus services: the bus and one bare screen.
  static Options bus_only() {
    Options o;
    o.monitors = 1;
    o.window_manager = false;
    return o;
  }
  // The options of a session for tests of X services alone: one bare screen of 1920 x 1080.
  static Options x_only() {
    Options o = bus_only();
    o.dbus = false;
    return o;
  }
  // A window manager over the default two monitors, without a bus.
  static Options windows_only() {
    Options o;
    o.dbus = false;
    return o;
  }
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }   // ":N"
  const std::string& bus_address() const { return bus_; }    // empty without dbus
  const std::filesystem::path& dir() const { return dir_; }  // the private folder
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path runtime_dir() const { return dir_ / "runtime"; }
  const std::vector<Rect>& monitors() const { return monitors_; }
  std::uint32_t screen_width() const;
  std::uint32_t screen_height() const;

  // The variables a program needs to live on this desktop: DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR, HOME, the XDG folders, GDK_BACKEND=x11, an empty WAYLAND_DISPLAY.
  std::map<std::string, std::string> environment() const;

  // Starts a program on this desktop: the inherited environment with environment() over it (and
  // options.env over that). The caller owns and ends it.
  Result<std::unique_ptr<platform::ChildProcess>> spawn(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        platform::SpawnOptions options = {}) const;

  // Puts environment() into this process, for libraries that only read the environment; the old
  // values come back when the session ends. Call before starting threads that read it.
  void export_environment();

 private:
  DesktopSession() = default;
  Status start_keeper();
  Status start_xvfb(const Options& o);
  Status set_up_screen(const Options& o);
  Status start_dbus(const Options& o);
  Status start_window_manager(const Options& o);
  Status start_accessibility(const Options& o);
  void end_all();

  std::filesystem::path dir_;
  std::string display_;
  std::string bus_;
  std::vector<Rect> monitors_;
  std::unique_ptr<platform::ChildProcess> keeper_;
  std::vector<std::unique_ptr<platform::ChildProcess>> children_;  // in start order
  std::map<std::string, std::optional<std::string>> saved_env_;
  bool exported_ = false;
};

}  // namespace orbitane::test
