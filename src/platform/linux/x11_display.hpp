#pragma once
// The xcb connection the X11 services share, the atoms they use and small helpers for replies and
// properties. Private to the Linux services.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace orbitane::platform::x11 {

// Every atom the services name, interned once per connection.
#define ORBITANE_X11_ATOMS(X)                                                                           \
  X(UTF8_STRING) X(WM_STATE) X(WM_CHANGE_STATE) X(WM_PROTOCOLS) X(WM_DELETE_WINDOW) X(_NET_SUPPORTING_WM_CHECK) \
  X(_NET_CLIENT_LIST) X(_NET_CLIENT_LIST_STACKING) X(_NET_ACTIVE_WINDOW) X(_NET_WM_NAME) X(_NET_WM_PID)   \
  X(_NET_FRAME_EXTENTS) X(_NET_WM_STATE) X(_NET_WM_STATE_HIDDEN) X(_NET_WM_STATE_MAXIMIZED_VERT)          \
  X(_NET_WM_STATE_MAXIMIZED_HORZ) X(_NET_WM_STATE_SKIP_TASKBAR) X(_NET_WM_WINDOW_TYPE)                    \
  X(_NET_WM_WINDOW_TYPE_NORMAL) X(_NET_WM_WINDOW_TYPE_DIALOG) X(CLIPBOARD) X(TARGETS) X(TIMESTAMP) X(INCR)  \
  X(MULTIPLE) X(TEXT) X(ORBITANE_SELECTION) X(ORBITANE_TIME)

struct Atoms {
#define ORBITANE_X11_ATOM_FIELD(name) xcb_atom_t name = XCB_ATOM_NONE;
  ORBITANE_X11_ATOMS(ORBITANE_X11_ATOM_FIELD)
#undef ORBITANE_X11_ATOM_FIELD
  xcb_atom_t uri_list = XCB_ATOM_NONE;             // "text/uri-list"
  xcb_atom_t gnome_copied_files = XCB_ATOM_NONE;   // "x-special/gnome-copied-files"
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// An xcb reply or error, freed with free().
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One open connection. Read-only after it is made, so any thread may use it (xcb is thread-safe).
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* c = nullptr;
  const xcb_screen_t* screen = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  Atoms atoms;
  bool randr_monitors = false;  // RandR 1.5: monitor objects
  bool shm_fd = false;          // MIT-SHM 1.2: segments passed as file descriptors
  bool xtest = false;
  bool xfixes = false;
  std::uint8_t bits_per_pixel = 0;  // of the root depth's pixmap format
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
  std::size_t max_request_bytes = 0;

  // Capture buffers shared with the server. A capture takes one, and the picture it hands out
  // lives in it; the buffer comes back here when the picture goes (see x11_pixels.cpp).
  struct ShmBuffer {
    std::uint32_t seg = 0;
    void* addr = nullptr;
    std::size_t size = 0;
  };
  std::mutex shm_mu;
  std::vector<ShmBuffer> idle_shm;

  bool broken() const { return xcb_connection_has_error(c) != 0; }
};


}  // namespace orbitane::platform::x11

namespace orbitane::platform {

class X11Display {
 public:
  explicit X11Display(X11Options options);
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  const X11Options& options() const { return options_; }
  // The open connection. Error: "cannot open display ..." with the reason. Thread-safe.
  Result<std::shared_ptr<x11::Connection>> connection();

 private:
  X11Options options_;
  std::mutex mu_;
  std::shared_ptr<x11::Connection> conn_;
};

}  // namespace orbitane::platform

namespace orbitane::platform::x11 {

// A new connection to the display (empty name: DISPLAY) with the atoms interned and the
// extensions looked up. Error: "cannot open display ..." with the reason.
Result<std::shared_ptr<Connection>> open_connection(const std::string& name);

// The text of an X error for messages ("BadWindow" and the like).
std::string error_text(const xcb_generic_error_t& e);

// A property's raw value; nothing when the window lacks it (or is gone).
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};
xcb_get_property_cookie_t request_property(const Connection& x, xcb_window_t w, xcb_atom_t prop,
                                           std::uint32_t max_bytes = 1u << 20);
// The reply of request_property; `gone` is set when the window no longer exists.
std::optional<Property> take_property(const Connection& x, xcb_get_property_cookie_t cookie, bool* gone = nullptr);
// A format-32 property as numbers.
std::vector<std::uint32_t> cardinals(const Property& p);
// A text property (UTF8_STRING, or STRING read as Latin-1) as UTF-8.
std::string property_text(const Connection& x, const Property& p);

// A round trip: everything sent before it has been handled by the server.
void sync(const Connection& x);

// Sends a client message about `window` to the root window, as window-manager requests go.
void send_wm_message(const Connection& x, xcb_window_t window, xcb_atom_t type, std::uint32_t d0 = 0,
                     std::uint32_t d1 = 0, std::uint32_t d2 = 0, std::uint32_t d3 = 0, std::uint32_t d4 = 0);

// True when an EWMH window manager runs on the display.
bool window_manager_running(const Connection& x);

}  // namespace orbitane::platform::x11
