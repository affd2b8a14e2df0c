/*
 * Builds a throwaway X11 desktop out of child processes and tears it down again. start() runs a
 * fixed chain in which later steps use what earlier ones left in the object: the folder in dir_,
 * then display_, then bus_, which environment() turns into variables for the programs that follow.
 * A started child is stored in keeper_ or children_ before the wait for its readiness, so a
 * failing step just returns and the destructor ends what is there. Teardown takes the children in
 * reverse, then the keeper, the saved environment and the folder.
 */
#include "support/desktop_session.hpp"

#include <gio/gio.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstring>
#include <regex>
#include <thread>

#include "support/child_output.hpp"
#include "support/spawn.hpp"

namespace orbitane::test {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

struct XConn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  explicit XConn(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(c)) root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~XConn() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_atom_t atom(std::string_view name) const {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  // The first 32-bit value of a window property, if it has one.
  std::optional<std::uint32_t> card(xcb_window_t w, xcb_atom_t prop) const {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
    std::optional<std::uint32_t> v;
    // A missing property is answered with format 0, and one that exists may still be empty, so
    // format and length are both tested before four bytes are read.
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
      v = *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    }
    std::free(r);
    return v;
  }
  bool has_property(xcb_window_t w, xcb_atom_t prop) const {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    bool has = r && r->type != XCB_ATOM_NONE;
    std::free(r);
    return has;
  }
};

// Asks `pred` about every 10 ms and once more after the deadline, so a zero or negative timeout
// still gets one try. A call of `pred` is not cut short: one that blocks can carry the wait past
// `timeout`.
template <class Pred>
bool wait_until(std::chrono::milliseconds timeout, Pred&& pred) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The exit status of a child that has ended; none while it runs.
std::optional<int> ended(platform::ChildProcess& child) {
  auto r = child.try_wait();
  return r && r->has_value() ? *r : std::nullopt;
}

// Why a program that should have become ready did not: `what`, and that it ended, when it did.
std::string not_ready(platform::ChildProcess& child, const std::string& what) {
  if (auto code = ended(child)) return fmt::format("{} (it ended with status {})", what, *code);
  return what;
}

// Ends a child and its process group: SIGTERM, then SIGKILL when it has not gone after `grace`.
void end_child(platform::ChildProcess& child, std::chrono::milliseconds grace) {
  pid_t pid = child.pid();
  // kill reads 0 as the caller's own group and -1 as every process it may signal, so such a pid
  // must not get through.
  if (pid <= 0) return;
  auto done = child.try_wait();
  if (done && *done) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  if (wait_until(grace, [&] {
        auto r = child.try_wait();
        return !r || r->has_value();
      })) {
    ::kill(-pid, SIGKILL);  // whatever it started and left behind in its group
    return;
  }
  ::kill(-pid, SIGKILL);
  (void)child.wait();
}

// The SetMonitor request of RandR 1.5, written out: libxcb 1.15 sizes it wrongly.
Status set_monitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name, bool primary, std::int16_t x,
                   std::int16_t y, std::uint16_t w, std::uint16_t h, std::optional<xcb_randr_output_t> output) {
  // Packed to match the bytes on the wire: 4 for the header, 4 for the window, 24 for the monitor
  // and 4 for an output. xcb fills in the opcodes and the length when it sends.
  struct __attribute__((packed)) Request {
    std::uint8_t major, minor;
    std::uint16_t length;
    xcb_window_t window;
    xcb_randr_monitor_info_t info;
    xcb_randr_output_t output;
  } req{};
  req.window = root;
  req.info.name = name;
  req.info.primary = primary ? 1 : 0;
  req.info.x = x;
  req.info.y = y;
  req.info.width = w;
  req.info.height = h;
  // About 96 dots per inch, as a desktop monitor has.
  req.info.width_in_millimeters = static_cast<std::uint32_t>(w * 254 / 960);
  // For 1920 x 1080 pixels this comes to 508 x 285 mm, the fraction of 285.75 being dropped.
  req.info.height_in_millimeters = static_cast<std::uint32_t>(h * 254 / 960);
  req.info.nOutput = output ? 1 : 0;
  if (output) req.output = *output;
  // xcb_send_request may use the two entries before the one it is given, so the request sits in
  // the third and is passed as parts + 2.
  iovec parts[3] = {};
  parts[2].iov_base = &req;
  // The length has to agree with nOutput: 36 bytes with an output, 32 when the trailing field is
  // left off.
  parts[2].iov_len = sizeof(Request) - (output ? 0 : sizeof(xcb_randr_output_t));
  xcb_protocol_request_t proto = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 0};
  unsigned seq = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &proto);
  xcb_void_cookie_t cookie{seq};
  if (auto* e = xcb_request_check(c, cookie)) {
    int code = e->error_code;
    std::free(e);
    return fail("the X server refused a monitor (error {})", code);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<DesktopSession>> DesktopSession::start(Options o) {
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  std::string tmpl = (fs::temp_directory_path() / "orbitane-desktop-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("cannot make the session folder: {}", std::strerror(errno));
  // mkdtemp has replaced the X's inside tmpl by now. Until this line dir_ is empty, which tells
  // the destructor that there is no folder to remove.
  s->dir_ = tmpl;
  std::error_code ec;
  for (const char* sub : {"home", "home/.config", "home/.cache", "home/.local/share", "runtime"}) {
    fs::create_directories(s->dir_ / sub, ec);
  }
  ::chmod(s->runtime_dir().c_str(), 0700);
  // The session bus listens on a socket in the runtime folder, whose path has a length limit.
  if (const auto bus = (s->runtime_dir() / "bus").string(); o.dbus && bus.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // sun_path has 108 bytes on Linux and the closing zero takes one: a path of 107 bytes passes,
    // one of 108 ends here.
    return fail("the session bus socket {} is longer than a socket path may be ({} bytes): use a shorter TMPDIR", bus,
                sizeof(sockaddr_un{}.sun_path) - 1);
  }
  // The order matters: the keeper has to watch before there is anything to leave behind, the
  // screen needs display_, openbox finds the monitors in place, and the accessibility launcher
  // needs bus_. After a failure the remaining steps are skipped and st keeps the error.
  Status st = s->start_keeper();
  if (st) st = s->start_xvfb(o);
  if (st) st = s->set_up_screen(o);
  if (st && o.dbus) st = s->start_dbus(o);
  if (st && o.window_manager) st = s->start_window_manager(o);
  if (st && o.accessibility) {
    st = o.dbus ? s->start_accessibility(o) : fail_text("the accessibility bus needs the session bus");
  }
  if (!st) return fail_text(st.error());  // the destructor ends what did start
  return s;
}

DesktopSession::~DesktopSession() {
  end_all();
  if (exported_) {
    for (const auto& [k, v] : saved_env_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  std::error_code ec;
  // With an error code given, remove_all reports instead of throwing out of a destructor; a folder
  // that is already gone is no error.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void DesktopSession::end_all() {
  // Backwards, so that clients of the display and the bus end before the servers they are
  // connected to. Children handed out by spawn() are not in this list; their callers own them.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) end_child(**it, std::chrono::milliseconds(2000));
  children_.clear();
  // Once it reads the end of its input it ends whatever is still of the session and removes the
  // folder; nothing is normally left by now.
  if (keeper_) {
    // The end of its input is the keeper's signal, the same one it gets when this process dies and
    // the kernel closes the pipe.
    keeper_->close_stdin();
    if (!wait_until(std::chrono::milliseconds(10000), [&] {
          auto r = keeper_->try_wait();
          return !r || r->has_value();
        })) {
      (void)keeper_->terminate();
      (void)keeper_->wait();
    }
    keeper_.reset();
  }
}

std::uint32_t DesktopSession::screen_width() const {
  std::uint32_t w = 0;
  // The right edge of the monitor furthest to the right: two of 1920 at x 0 and 1920 give 3840.
  // Without monitors the result is 0.
  for (const auto& m : monitors_) w = std::max<std::uint32_t>(w, static_cast<std::uint32_t>(m.x) + m.width);
  return w;
}

std::uint32_t DesktopSession::screen_height() const {
  std::uint32_t h = 0;
  for (const auto& m : monitors_) h = std::max<std::uint32_t>(h, static_cast<std::uint32_t>(m.y) + m.height);
  return h;
}

std::map<std::string, std::string> DesktopSession::environment() const {
  // These also override what would be inherited: the empty WAYLAND_DISPLAY hides a Wayland session
  // of the caller, and `disabled:` stands in for its bus address while bus_ is empty, which is
  // still so when start_dbus starts the daemon.
  std::map<std::string, std::string> env = {
      {"DISPLAY", display_},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"GDK_BACKEND", "x11"},
      {"WAYLAND_DISPLAY", ""},
      {"DBUS_SESSION_BUS_ADDRESS", bus_.empty() ? std::string("disabled:") : bus_},
  };
  return env;
}

Result<std::unique_ptr<platform::ChildProcess>> DesktopSession::spawn(const std::string& program,
                                                                      const std::vector<std::string>& args,
                                                                      platform::SpawnOptions options) const {
  // try_emplace leaves an entry the caller has put in options.env alone, so a HOME given there
  // wins over the session's.
  for (const auto& [k, v] : environment()) options.env.try_emplace(k, v);
  return test::spawn(program, args, options);
}

void DesktopSession::export_environment() {
  for (const auto& [k, v] : environment()) {
    // Only the first call saves. A second one would find the session's own values and keep those
    // as the old ones.
    if (!exported_) {
      const char* old = std::getenv(k.c_str());
      saved_env_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Set after the loop, because the test inside must hold for every variable of the first call.
  exported_ = true;
}

Status DesktopSession::start_keeper() {
  platform::SpawnOptions so;
  so.pipe_stdin = true;
  so.pipe_stdout = true;
  // Marked as of this session, not of one whose environment this process took over.
  so.env = {{"XDG_RUNTIME_DIR", runtime_dir().string()}};
  auto k = test::spawn(ORBITANE_SESSION_KEEPER, {dir_.string()}, so);
  if (!k) return fail("cannot start the session keeper: {}", k.error());
  // Kept apart from children_, because it must outlast them, and stored before the wait so that
  // the destructor ends it if it never gets ready.
  keeper_ = std::move(*k);
  // Until it says so, it would die with this process and leave the session to nobody.
  if (!ChildOutput(keeper_->stdout_fd()).wait_for(std::regex("ready\n"))) {
    return fail_text("the session keeper did not start");
  }
  return {};
}

Status DesktopSession::start_xvfb(const Options& o) {
  if (o.monitors < 1) return fail_text("a desktop needs at least one monitor");
  // One X screen spans all monitors: two of 1920 x 1080 give the argument 3840x1080x24, with 24
  // bits of colour depth.
  std::uint32_t width = o.monitor_width * static_cast<std::uint32_t>(o.monitors);
  platform::SpawnOptions so;
  so.pipe_stdout = true;
  so.env = {{"HOME", home().string()}, {"XDG_RUNTIME_DIR", runtime_dir().string()}};
  // -displayfd 1: it picks a free display and writes its number to standard output when ready.
  auto x = test::spawn(
      "Xvfb", {"-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", width, o.monitor_height), "-nolisten",
               "tcp", "-noreset", "+extension", "RANDR"},
      so);
  if (!x) return fail("cannot start Xvfb: {}", x.error());
  // Read before the move, which leaves *x empty. Owning the child before the wait means that a
  // timeout below still gets it ended.
  int out = (*x)->stdout_fd();
  children_.push_back(std::move(*x));
  ChildOutput reader(out);
  std::smatch m;
  // The newline belongs to the pattern so that the first digits of a number arriving in parts are
  // not taken for the whole.
  if (!reader.wait_for(std::regex(R"((\d+)\n)"), &m)) {
    return fail_text(not_ready(*children_.back(), "Xvfb did not report a display"));
  }
  display_ = ":" + m[1].str();
  return {};
}

Status DesktopSession::set_up_screen(const Options& o) {
  // This connection closes at the end of the function, perhaps as the last one on the display.
  // Monitors and properties survive that because Xvfb runs with -noreset.
  XConn x(display_);
  if (!x.ok()) return fail("cannot connect to the new display {}", display_);
  auto* v = xcb_randr_query_version_reply(x.c, xcb_randr_query_version(x.c, 1, 5), nullptr);
  bool monitors_ok = v && (v->major_version > 1 || v->minor_version >= 5);
  std::free(v);
  if (!monitors_ok) return fail_text("the X server lacks RandR 1.5 monitors");
  auto* res = xcb_randr_get_screen_resources_reply(x.c, xcb_randr_get_screen_resources(x.c, x.root), nullptr);
  std::optional<xcb_randr_output_t> output;
  if (res && xcb_randr_get_screen_resources_outputs_length(res) > 0) {
    output = xcb_randr_get_screen_resources_outputs(res)[0];
  }
  std::free(res);
  for (int i = 0; i < o.monitors; ++i) {
    // Side by side from the left: MON-0 at x 0, MON-1 at x 1920 with the defaults. The request
    // carries x in 16 signed bits, so positions must stay within 32767.
    Rect r{static_cast<std::int32_t>(o.monitor_width) * i, 0, o.monitor_width, o.monitor_height};
    // The first monitor takes over the server's own output, so that it replaces the monitor the
    // server made for the whole screen.
    if (auto st = set_monitor(x.c, x.root, x.atom(fmt::format("MON-{}", i)), i == 0, static_cast<std::int16_t>(r.x),
                              static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                              static_cast<std::uint16_t>(r.height), i == 0 ? output : std::nullopt);
        !st) {
      return st;
    }
    monitors_.push_back(r);
  }
  if (o.dpi) {
    std::string db = fmt::format("Xft.dpi:\t{}\n", *o.dpi);
    xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, x.root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(db.size()), db.data());
  }
  // The server handles a client's requests in order, so this reply means that the property above
  // is in place before the connection closes and other programs start.
  std::free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  return {};
}

Status DesktopSession::start_dbus(const Options&) {
  platform::SpawnOptions so;
  so.pipe_stdout = true;
  so.env = environment();
  std::string address = "unix:path=" + (runtime_dir() / "bus").string();
  auto d = test::spawn(
      "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1", "--address=" + address},
      so);
  if (!d) return fail("cannot start dbus-daemon: {}", d.error());
  int out = (*d)->stdout_fd();
  children_.push_back(std::move(*d));
  ChildOutput reader(out);
  std::smatch m;
  if (!reader.wait_for(std::regex(R"((unix:[^\n]+)\n)"), &m)) {
    return fail_text(not_ready(*children_.back(), "dbus-daemon did not report its bus"));
  }
  // The printed address is kept rather than the one passed in, as the daemon adds the bus's guid
  // to it.
  bus_ = m[1].str();
  return {};
}

Status DesktopSession::start_window_manager(const Options& o) {
  std::string rc = std::string(ORBITANE_TEST_SUPPORT_DIR) + "/openbox-rc.xml";
  auto wm = spawn("openbox", {"--config-file", rc, "--sm-disable"});
  if (!wm) return fail("cannot start openbox: {}", wm.error());
  children_.push_back(std::move(*wm));
  platform::ChildProcess& openbox = *children_.back();
  XConn x(display_);
  xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
  xcb_atom_t clients = x.atom("_NET_CLIENT_LIST");
  // One deadline covers both waits, the announcement and the test window. left() may turn
  // negative, which wait_until takes as a single try.
  auto deadline = Clock::now() + o.start_timeout;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  bool announced = false;
  wait_until(left(), [&] {
    auto w = x.card(x.root, check);
    // EWMH has the root name a window that carries the same property pointing at itself. Asking
    // both keeps a leftover property, whose window is gone, from passing as a live window manager.
    announced = w && *w != 0 && x.card(*w, check) == w;
    return announced || ended(openbox);
  });
  if (!announced) return fail_text(not_ready(openbox, "openbox did not take over the display"));
  // Announced is not yet managing: a window mapped in its first moments can be lost. Ready is when
  // a window of ours shows up in its client list; one that does not is mapped again.
  xcb_window_t w = xcb_generate_id(x.c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, x.root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  auto managed = [&] {
    auto* r = xcb_get_property_reply(x.c, xcb_get_property(x.c, 0, x.root, clients, XCB_ATOM_WINDOW, 0, 4096),
                                     nullptr);
    bool found = false;
    if (r && r->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) found |= ids[i] == w;
    }
    std::free(r);
    return found;
  };
  bool ready = false;
  // Each round gives openbox up to 500 ms. The unmap after a miss matters, since mapping a window
  // that is already mapped does nothing and would raise no new request.
  while (!ready && left().count() > 0) {
    xcb_map_window(x.c, w);
    xcb_flush(x.c);
    ready = wait_until(std::min(left(), std::chrono::milliseconds(500)), managed);
    if (!ready) xcb_unmap_window(x.c, w);
  }
  xcb_destroy_window(x.c, w);
  std::free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  if (!ready) return fail_text("openbox did not manage a window");
  // Its client list forgets the window again before the session is handed out.
  wait_until(std::chrono::milliseconds(1000), [&] { return !managed(); });
  return {};
}

Status DesktopSession::start_accessibility(const Options& o) {
  auto launcher = spawn("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"});
  if (!launcher) return fail("cannot start the accessibility bus: {}", launcher.error());
  children_.push_back(std::move(*launcher));
  platform::ChildProcess& bus_launcher = *children_.back();
  // Ready once the launcher answers on the session bus with the accessibility bus's address (the
  // registry daemon is started on that bus by the first program that asks for it).
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      bus_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!session) return fail_text("cannot reach the session bus");
  bool ready = false;
  wait_until(o.start_timeout, [&] {
    // Any answer will do; the address in it is dropped. Without auto-start the bus does not launch
    // a service for the name, so an answer comes from one already running. Each try may block for
    // 1000 ms, which can take the wait past start_timeout.
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                              nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready = r != nullptr;
    return ready || ended(bus_launcher);
  });
  // Closed whether or not the launcher answered, so the failure return below leaves no connection
  // behind.
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  if (!ready) return fail_text(not_ready(bus_launcher, "the accessibility bus did not announce itself"));
  return {};
}

}  // namespace orbitane::test
