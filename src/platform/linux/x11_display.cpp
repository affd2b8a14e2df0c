/*
 * Opens xcb connections to an X server and gathers once what its users need: the atoms, the root
 * window's pixel layout, the usable extensions and the largest request. X11Display keeps one
 * connection behind a mutex and replaces it once it has broken, while open_connection can also be
 * called directly for a separate one. The free functions at the end build on a Connection.
 * Properties are read in two steps, request then take, so that a caller can send many requests
 * before it waits for the first reply.
 */
#include "platform/linux/x11_display.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "core/utf8.hpp"
#include "platform/platform.hpp"
#include "platform/linux/picker_screen.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;

std::string connect_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
    default: return "unknown error";
  }
}

// Waits for the server's answer unless the extension was prefetched. The reply belongs to xcb's
// cache and must not be freed, unlike the replies held in Reply.
bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r && r->present;
}

void intern_atoms(x11::Connection& x) {
  struct Slot {
    xcb_atom_t* out;
    std::string_view name;
  };
  std::vector<Slot> slots = {
#define ORBITANE_X11_ATOM_SLOT(n) {&x.atoms.n, #n},
      ORBITANE_X11_ATOMS(ORBITANE_X11_ATOM_SLOT)
#undef ORBITANE_X11_ATOM_SLOT
      {&x.atoms.uri_list, "text/uri-list"},
      {&x.atoms.gnome_copied_files, "x-special/gnome-copied-files"},
  };
  // All requests go out before the first reply is read, so the whole list costs about one round
  // trip instead of one per atom. The cookies stay in slot order, which is what pairs each reply
  // with its field. An atom whose reply fails keeps XCB_ATOM_NONE.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(slots.size());
  for (const auto& s : slots) {
    cookies.push_back(xcb_intern_atom(x.c, 0, static_cast<std::uint16_t>(s.name.size()), s.name.data()));
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(x.c, cookies[i], nullptr));
    if (r) *slots[i].out = r->atom;
  }
}

// Works from the setup data that came with the connection, so nothing is sent. A depth may be
// padded: depth 24 is commonly stored in 32 bits per pixel. Without a matching format or visual
// the fields stay 0.
void read_formats(x11::Connection& x) {
  const xcb_setup_t* setup = xcb_get_setup(x.c);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == x.screen->root_depth) x.bits_per_pixel = it.data->bits_per_pixel;
  }
  for (auto d = xcb_screen_allowed_depths_iterator(x.screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == x.screen->root_visual) {
        x.red_mask = v.data->red_mask;
        x.green_mask = v.data->green_mask;
        x.blue_mask = v.data->blue_mask;
      }
    }
  }
}

void query_extensions(x11::Connection& x) {
  if (has_extension(x.c, &xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(x.c, xcb_randr_query_version(x.c, 1, 5), nullptr));
    // Compares major before minor: 1.4 is refused, 1.5 and 2.0 pass. A missing reply counts as
    // unsupported.
    x.randr_monitors = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  if (has_extension(x.c, &xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(x.c, xcb_shm_query_version(x.c), nullptr));
    x.shm_fd = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
  }
  if (has_extension(x.c, &xcb_test_id)) {
    Reply<xcb_test_get_version_reply_t> v(xcb_test_get_version_reply(x.c, xcb_test_get_version(x.c, 2, 2), nullptr));
    x.xtest = v != nullptr;
  }
  if (has_extension(x.c, &xcb_xfixes_id)) {
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 5, 0), nullptr));
    // The version request is needed even though almost any answer will do: XFixes expects a client
    // to announce its version before it uses other requests.
    x.xfixes = v && v->major_version >= 1;
  }
}

}  // namespace

X11Display::X11Display(X11Options options) : options_(std::move(options)) {}

Result<std::shared_ptr<x11::Connection>> X11Display::connection() {
  // Held while the connection is opened too, so threads that arrive together share one connection
  // instead of each opening their own. After a failure conn_ stays empty and the next call tries
  // again.
  std::lock_guard lk(mu_);
  if (conn_ && !conn_->broken()) return conn_;
  // A broken connection stays alive for whoever still holds it; new calls get a new one.
  conn_.reset();
  auto c = x11::open_connection(options_.display);
  if (!c) return c;
  conn_ = *c;
  return conn_;
}

std::shared_ptr<X11Display> x11_display(X11Options options) {
  return std::make_shared<X11Display>(std::move(options));
}

void install_x11_services(Platform& p, std::shared_ptr<X11Display> display) {
  p.monitors = make_linux_monitors(display);
  p.windows = make_linux_top_level_windows(display);
  p.pixels = make_linux_screen_pixels(display);
  p.window_actions = make_linux_window_actions(display);
  p.input = make_linux_input(display);
  p.picker_screen = make_linux_picker_screen(display);
  // The handle is moved only here, in the last use; moving it earlier would pass an empty pointer
  // to the services after it.
  p.clipboard = make_linux_clipboard(std::move(display));
}

}  // namespace orbitane::platform

namespace orbitane::platform::x11 {

Result<std::shared_ptr<Connection>> open_connection(const std::string& name) {
  const char* display = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (!display || !*display) return fail_text("cannot open display: DISPLAY is not set");
  int screen_no = 0;
  auto x = std::make_shared<Connection>();
  x->c = xcb_connect(display, &screen_no);
  // xcb_connect reports failure through an error state, not a null pointer. Returning here drops
  // x, whose destructor disconnects the failed connection as well.
  if (int e = xcb_connection_has_error(x->c); e != 0) {
    return fail("cannot open display {}: {}", display, connect_error_text(e));
  }
  const xcb_setup_t* setup = xcb_get_setup(x->c);
  auto it = xcb_setup_roots_iterator(setup);
  // The display name selects the screen: ":0.1" gives screen_no 1, so the iterator moves one step
  // from the first root.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("cannot open display {}: no such screen", display);
  x->screen = it.data;
  x->root = it.data->root;
  // Extensions are looked up together: one round trip for all of them.
  for (xcb_extension_t* ext : {&xcb_randr_id, &xcb_shm_id, &xcb_test_id, &xcb_xfixes_id}) {
    xcb_prefetch_extension_data(x->c, ext);
  }
  xcb_prefetch_maximum_request_length(x->c);
  intern_atoms(*x);
  read_formats(*x);
  query_extensions(*x);
  // The server counts request length in units of four bytes: 65535 units become 262140 bytes.
  x->max_request_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(x->c)) * 4;
  // The steps above take a missing reply as a missing feature, so a connection lost halfway shows
  // up only in this check.
  if (x->broken()) return fail("cannot open display {}: the connection failed", display);
  return x;
}

Connection::~Connection() {
  // The segments must be detached while the connection is still open. Only buffers that were
  // returned to the idle list are released here.
  for (const auto& b : idle_shm) {
    xcb_shm_detach(c, b.seg);
    ::munmap(b.addr, b.size);
  }
  if (c) xcb_disconnect(c);
}

std::string error_text(const xcb_generic_error_t& e) {
  static constexpr const char* kNames[] = {"Success",  "BadRequest", "BadValue",  "BadWindow",   "BadPixmap",
                                           "BadAtom",  "BadCursor",  "BadFont",   "BadMatch",    "BadDrawable",
                                           "BadAccess", "BadAlloc",  "BadColor",  "BadGC",       "BadIDChoice",
                                           "BadName",  "BadLength",  "BadImplementation"};
  // The core error codes 0 to 17 index the table directly, so 3 gives "BadWindow". Higher codes,
  // such as those of extensions, are shown as numbers.
  if (e.error_code < std::size(kNames)) return kNames[e.error_code];
  return fmt::format("X error {}", e.error_code);
}

xcb_get_property_cookie_t request_property(const Connection& x, xcb_window_t w, xcb_atom_t prop,
                                           std::uint32_t max_bytes) {
  // The length is asked for in four-byte units, rounded up: 5 bytes become 2 units. A longer
  // property comes back cut off at that length.
  return xcb_get_property(x.c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, (max_bytes + 3) / 4);
}

std::optional<Property> take_property(const Connection& x, xcb_get_property_cookie_t cookie, bool* gone) {
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(x.c, cookie, &err));
  if (err) {
    // XCB_WINDOW is the error code 3, BadWindow. The flag is only ever set, never cleared, so the
    // caller has to start it at false.
    if (gone && err->error_code == XCB_WINDOW) *gone = true;
    std::free(err);
    return std::nullopt;
  }
  // A property the window lacks is not an error to the server: the reply arrives with type None.
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  int len = xcb_get_property_value_length(r.get());
  p.bytes.assign(data, static_cast<std::size_t>(len > 0 ? len : 0));
  return p;
}

std::vector<std::uint32_t> cardinals(const Property& p) {
  std::vector<std::uint32_t> out;
  if (p.format != 32) return out;
  // Leftover bytes are dropped: 10 bytes give 2 values.
  out.resize(p.bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
  return out;
}

std::string property_text(const Connection& x, const Property& p) {
  if (p.format != 8) return {};
  if (p.type == x.atoms.UTF8_STRING) return utf8::lossy(p.bytes);
  // STRING is Latin-1; other encodings (COMPOUND_TEXT) are read for their ASCII part.
  std::string out;
  for (unsigned char ch : p.bytes) {
    // A Latin-1 byte equals its code point, so 0xE9 in a STRING becomes U+00E9, while in another
    // encoding it becomes the replacement character.
    if (p.type == XCB_ATOM_STRING || ch < 0x80) {
      utf8::append(out, ch);
    } else {
      utf8::append(out, U'\uFFFD');
    }
  }
  return out;
}

// The focus is not used. The request merely has a reply, and the server handles one connection's
// requests in order.
void sync(const Connection& x) { std::free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr)); }

void send_wm_message(const Connection& x, xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1,
                     std::uint32_t d2, std::uint32_t d3, std::uint32_t d4) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = type;
  ev.data.data32[0] = d0;
  ev.data.data32[1] = d1;
  ev.data.data32[2] = d2;
  ev.data.data32[3] = d3;
  ev.data.data32[4] = d4;
  // The mask directs the event to clients that selected substructure events on the root, as a
  // window manager does. Nothing waits for an answer, so the flush is needed to get the request
  // out of xcb's buffer.
  xcb_send_event(x.c, 0, x.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(x.c);
}

bool window_manager_running(const Connection& x) {
  auto check = take_property(x, request_property(x, x.root, x.atoms._NET_SUPPORTING_WM_CHECK, 4));
  if (!check) return false;
  auto ids = cardinals(*check);
  if (ids.empty() || ids[0] == 0) return false;
  // A stale check window left by a manager that died does not count.
  bool gone = false;
  auto child = take_property(x, request_property(x, ids[0], x.atoms._NET_SUPPORTING_WM_CHECK, 4), &gone);
  // A live check window names itself: if the root says 0x400001, window 0x400001 must carry the
  // same value. This also rejects an id since reused by an unrelated window.
  return !gone && child && !cardinals(*child).empty() && cardinals(*child)[0] == ids[0];
}

}  // namespace orbitane::platform::x11
