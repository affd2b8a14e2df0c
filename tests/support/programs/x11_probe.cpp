// The X11 probe: a plain top-level window with a known title, class and pixel pattern that prints
// what happens to it as JSON lines on standard output, one object per line:
//   {"event":"ready","window":N}            mapped (or created, with --hidden) and painted
//   {"event":"key_press"|"key_release","keycode":N,"keysym":N,"state":N,"text":"a","time":T}
//   {"event":"button_press"|"button_release","button":N,"x":N,"y":N,"root_x":N,"root_y":N,"state":N,"time":T}
//   {"event":"focus_in"|"focus_out"}
//   {"event":"paste","text":"..."} or {"event":"paste","text":null}   after Control+V
//   {"event":"mapping"}                      the keyboard mapping changed
//   {"event":"where","x":N,"y":N,"width":N,"height":N}   the client area in root coordinates
//   {"event":"ack","command":"..."}         a command was carried out
// It reads commands from standard input, one per line: "quit", "map", "unmap", "title TEXT",
// "where";
// it ends at the end of its input, on "quit" or when the window manager closes it.
//
// Options: --title T --class C --instance I --x N --y N --width N --height N
//          --hidden (never mapped: a withdrawn top-level) --map-after MS --type utility
//
// The pattern (probe_pattern.hpp) gives every pixel a colour that tells its position.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "support/probe_pattern.hpp"

namespace {

using Json = nlohmann::json;

// paint() takes width and height from here and not from the live window, so the pattern keeps its
// original size after a resize.
struct Options {
  std::string title = "Orbitane Probe";
  std::string klass = "OrbitaneProbe";
  std::string instance = "orbitane-probe";
  int x = 100, y = 100, width = 320, height = 200;
  bool hidden = false;
  // Zero maps the window at once, another value delays that from the main loop, and hidden
  // overrides both.
  int map_after_ms = 0;
  std::string type;
};

// main() sets the connection and screen, and create_window() sets the window. The functions below
// rely on that order.
xcb_connection_t* c;
xcb_screen_t* screen;
xcb_window_t win;
std::map<std::string, xcb_atom_t> atoms;

// Asks the server once per name and caches the answer. A failed reply is cached as XCB_ATOM_NONE
// too, so it is not retried.
xcb_atom_t atom(const std::string& name) {
  auto it = atoms.find(name);
  if (it != atoms.end()) return it->second;
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  atoms[name] = a;
  return a;
}

void emit(const Json& j) {
  // The replace handler swaps invalid UTF-8, which pasted text or a command may hold, for U+FFFD,
  // where the default would throw. Line breaks inside strings are escaped, so an object stays on
  // one line.
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", line.c_str());
  // Standard output is block-buffered on a pipe, so without the flush a reader would wait for
  // events that have already happened.
  std::fflush(stdout);
}

// ---------------------------------------------------------------- keyboard

struct Keymap {
  // per is the number of keysyms stored for each keycode; 0 means that no table has arrived yet.
  std::uint8_t min = 8, per = 0;
  std::vector<xcb_keysym_t> syms;
  xcb_get_keyboard_mapping_cookie_t pending{};
  // True while a request's reply is uncollected. A cookie can be redeemed only once, so
  // take_keymap() clears this first.
  bool waiting = false;
} keymap;

// Only sends the request; take_keymap() collects the reply when a key event first needs it.
// Collect an outstanding reply before calling this again, since the cookie is overwritten.
void request_keymap() {
  const xcb_setup_t* s = xcb_get_setup(c);
  keymap.min = s->min_keycode;
  keymap.pending = xcb_get_keyboard_mapping(c, s->min_keycode, static_cast<std::uint8_t>(s->max_keycode - s->min_keycode + 1));
  keymap.waiting = true;
}

void take_keymap() {
  if (!keymap.waiting) return;
  keymap.waiting = false;
  auto* r = xcb_get_keyboard_mapping_reply(c, keymap.pending, nullptr);
  // On failure the previous table stays in use.
  if (!r) return;
  keymap.per = r->keysyms_per_keycode;
  auto* k = xcb_get_keyboard_mapping_keysyms(r);
  keymap.syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
}

xcb_keysym_t keysym_of(std::uint8_t keycode, std::uint16_t state) {
  take_keymap();
  if (keymap.per == 0 || keycode < keymap.min) return 0;
  // The table is a run of rows, one per keycode. With min 8 and per 7, keycode 38 starts at (38 -
  // 8) * 7 = 210, so its plain symbol is syms[210] and its shifted one syms[211].
  std::size_t base = static_cast<std::size_t>(keycode - keymap.min) * keymap.per;
  if (base + keymap.per > keymap.syms.size()) return 0;
  xcb_keysym_t lower = keymap.syms[base];
  xcb_keysym_t upper = keymap.per > 1 ? keymap.syms[base + 1] : 0;
  // An empty second column means the key lists one symbol: a letter gets its capital (0x61 becomes
  // 0x41), and other keys give the same symbol with Shift.
  if (upper == 0) {
    upper = lower;
    if (lower >= 'a' && lower <= 'z') upper = lower - 'a' + 'A';
  }
  // Shift alone chooses the column; Caps Lock and the further columns play no part.
  return (state & XCB_MOD_MASK_SHIFT) ? upper : lower;
}

std::string utf8(char32_t cp) {
  std::string out;
  orbitane::utf8::append(out, cp);
  return out;
}

std::string text_of(xcb_keysym_t ks, std::uint16_t state) {
  if (state & XCB_MOD_MASK_CONTROL) return {};
  // Keysyms in the two Latin-1 ranges equal their Unicode code points.
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return utf8(ks);
  // Other characters are the code point plus 0x01000000: 0x010020AC is U+20AC, the euro sign.
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) return utf8(ks - 0x01000000);
  if (ks == 0xFF0D) return "\n";  // Return
  if (ks == 0xFF09) return "\t";  // Tab
  return {};
}

// ---------------------------------------------------------------- paste

std::string paste_buffer;
// Set from the INCR announcement until the empty chunk that ends the transfer; meanwhile the main
// loop feeds property changes to read_paste().
bool paste_incr = false;

// `first` is true for the answer to the conversion request and false for the later chunks of an
// incremental transfer.
void read_paste(bool first) {
  xcb_atom_t prop = atom("PROBE_PASTE");
  // The 1 deletes the property once it is read, which tells the selection owner to send the next
  // chunk. The length counts 4-byte units, so 1 << 28 allows 1 GiB in one read.
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, win, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 28),
                                   nullptr);
  if (!r) return;
  int len = xcb_get_property_value_length(r);
  const char* data = static_cast<const char*>(xcb_get_property_value(r));
  // An INCR property holds a size estimate and no text, so its value is dropped and the chunks are
  // awaited.
  if (first && r->type == atom("INCR")) {
    paste_incr = true;
    paste_buffer.clear();
  } else if (paste_incr) {
    // A zero-length chunk marks the end, and only then is the collected text reported.
    if (len == 0) {
      paste_incr = false;
      emit({{"event", "paste"}, {"text", paste_buffer}});
    } else {
      paste_buffer.append(data, static_cast<std::size_t>(len));
    }
  } else {
    emit({{"event", "paste"}, {"text", std::string(data, static_cast<std::size_t>(len))}});
  }
  std::free(r);
  xcb_flush(c);
}

// ---------------------------------------------------------------- window

void set_text(xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, prop, type, 8, static_cast<std::uint32_t>(v.size()), v.data());
}

// Writes both the EWMH name and the older WM_NAME, so that a window manager reading either one
// sees the same title.
void set_title(const std::string& t) {
  set_text(atom("_NET_WM_NAME"), atom("UTF8_STRING"), t);
  set_text(XCB_ATOM_WM_NAME, atom("UTF8_STRING"), t);
}

void paint(const Options& o) {
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  // Splits the image into bands of at most 256 KiB, or one row if a row is larger. Width 1000
  // takes 4000 bytes a row, so 262144 / 4000 gives 65 rows per band.
  const int rows_per = std::max(1, (256 * 1024) / (o.width * 4));
  std::vector<std::uint32_t> buf;
  for (int y0 = 0; y0 < o.height; y0 += rows_per) {
    int n = std::min(rows_per, o.height - y0);
    buf.resize(static_cast<std::size_t>(o.width) * n);
    for (int r = 0; r < n; ++r) {
      for (int x = 0; x < o.width; ++x) {
        // The row is y0 + r, counted from the window's top, so the pattern runs on unbroken across
        // bands.
        auto px = orbitane::test::probe_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y0 + r));
        // Packs a pixel as 0x00RRGGBB: r 0x12, g 0x34, b 0x56 gives 0x00123456.
        buf[static_cast<std::size_t>(r) * o.width + x] = (std::uint32_t{px.r} << 16) | (std::uint32_t{px.g} << 8) | px.b;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<std::uint16_t>(o.width),
                  static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y0), 0, screen->root_depth,
                  static_cast<std::uint32_t>(buf.size() * 4), reinterpret_cast<const std::uint8_t*>(buf.data()));
  }
  xcb_free_gc(c, gc);
  xcb_flush(c);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps past the value, so it is not read as an option itself: "--title --hidden" sets the
    // title to "--hidden". At the end of the arguments it gives an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--title") o.title = next();
    else if (a == "--class") o.klass = next();
    else if (a == "--instance") o.instance = next();
    else if (a == "--x") o.x = std::atoi(next().c_str());
    else if (a == "--y") o.y = std::atoi(next().c_str());
    else if (a == "--width") o.width = std::atoi(next().c_str());
    else if (a == "--height") o.height = std::atoi(next().c_str());
    else if (a == "--hidden") o.hidden = true;
    else if (a == "--map-after") o.map_after_ms = std::atoi(next().c_str());
    else if (a == "--type") o.type = next();
  }
  return o;
}

// Creates the window without mapping it, so the properties are in place when the window manager
// first handles it.
void create_window(const Options& o) {
  win = xcb_generate_id(c);
  std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  // The values must follow the order of the mask bits, background before events. Structure events
  // bring the MapNotify behind "ready", and property events carry incremental pastes.
  std::uint32_t values[] = {screen->black_pixel,
                            XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, screen->root_depth, win, screen->root, static_cast<std::int16_t>(o.x),
                    static_cast<std::int16_t>(o.y), static_cast<std::uint16_t>(o.width),
                    static_cast<std::uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask,
                    values);
  set_title(o.title);
  // WM_CLASS is the instance and then the class, each ended by a NUL. set_text() sends size()
  // bytes, so the embedded NULs survive.
  std::string wm_class = o.instance + '\0' + o.klass + '\0';
  set_text(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
  // The zero fill and the one byte held back keep the name terminated even if it is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  set_text(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, host);
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_atom_t del = atom("WM_DELETE_WINDOW");
  // Asks the window manager to send a message on close instead of cutting the connection; main()
  // answers it by exiting with 0.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, &del);
  // Where it asks to be: the user gave the position (the window manager then keeps it).
  std::uint32_t hints[18] = {};
  hints[0] = 1 | 2;  // USPosition | USSize
  hints[1] = static_cast<std::uint32_t>(o.x);
  hints[2] = static_cast<std::uint32_t>(o.y);
  hints[3] = static_cast<std::uint32_t>(o.width);
  hints[4] = static_cast<std::uint32_t>(o.height);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  // Any other type leaves the property unset.
  if (o.type == "utility") {
    xcb_atom_t t = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
  }
}

// Where the client area is now, in root coordinates.
Json where() {
  Json j = {{"event", "where"}};
  // Translating the window's own origin gives root coordinates even inside a window manager's
  // frame. The geometry's x and y are relative to the parent, so only its size is used.
  auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, win, screen->root, 0, 0), nullptr);
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr);
  // If either reply fails, the object carries the event name alone.
  if (t && g) {
    j["x"] = t->dst_x;
    j["y"] = t->dst_y;
    j["width"] = g->width;
    j["height"] = g->height;
  }
  std::free(t);
  std::free(g);
  return j;
}

// Returns false when the program should end. "where" is answered by its own line, and every other
// line except "quit" gets an ack, even an unknown one.
bool handle_command(const std::string& line, const Options& o) {
  if (line == "quit") return false;
  if (line == "where") {
    emit(where());
    return true;
  }
  if (line == "map") xcb_map_window(c, win);
  else if (line == "unmap") xcb_unmap_window(c, win);
  else if (line.rfind("title ", 0) == 0) set_title(line.substr(6));
  (void)o;
  // Sends the requests before the ack. The ack does not mean that the window is mapped yet.
  xcb_flush(c);
  emit({{"event", "ack"}, {"command", line}});
  return true;
}

}  // namespace

// Each turn of the loop drains the X events, performs a delayed map that is due, then sleeps until
// X or standard input has something. Exit status 2 means no display, 3 a lost connection and 0 a
// normal end.
int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "probe: cannot connect to the display\n");
    return 2;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  request_keymap();
  create_window(o);
  xcb_flush(c);
  bool ready = false;
  auto start = std::chrono::steady_clock::now();
  bool mapped_requested = false;
  // A window that is never mapped gets no MapNotify, so "ready" is reported here, without position
  // or size.
  if (o.hidden) {
    paint(o);
    emit({{"event", "ready"}, {"window", win}});
    ready = true;
  } else if (o.map_after_ms == 0) {
    xcb_map_window(c, win);
    mapped_requested = true;
    xcb_flush(c);
  }

  std::string input;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  while (true) {
    // Drain the queue before poll(): waiting for a reply can move events into xcb's own queue,
    // where the descriptor no longer shows them.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      // The top bit marks events sent by another client, as selection answers and close requests
      // are; without the mask they would match no case.
      std::uint8_t type = ev->response_type & 0x7F;
      switch (type) {
        case XCB_EXPOSE:
          // count tells how many Expose events still follow, so a batch causes one full repaint.
          if (reinterpret_cast<xcb_expose_event_t*>(ev)->count == 0) paint(o);
          break;
        case XCB_MAP_NOTIFY:
          // Reported once; a later "unmap" and "map" do not repeat it.
          if (!ready) {
            paint(o);
            Json r = where();
            r["event"] = "ready";
            r["window"] = win;
            emit(r);
            ready = true;
          }
          break;
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          xcb_keysym_t ks = keysym_of(k->detail, k->state);
          bool press = type == XCB_KEY_PRESS;
          emit({{"event", press ? "key_press" : "key_release"},
                {"keycode", k->detail},
                {"keysym", ks},
                {"state", k->state},
                {"text", press ? text_of(ks, k->state) : std::string()},
                {"time", k->time}});
          if (press && (k->state & XCB_MOD_MASK_CONTROL) && (ks == 'v' || ks == 'V')) {
            // Passes the key event's time, as the selection rules ask, instead of the current
            // time. The answer comes back as a SelectionNotify.
            xcb_convert_selection(c, win, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("PROBE_PASTE"), k->time);
            xcb_flush(c);
          }
          break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
          emit({{"event", type == XCB_BUTTON_PRESS ? "button_press" : "button_release"},
                {"button", b->detail},
                {"x", b->event_x},
                {"y", b->event_y},
                {"root_x", b->root_x},
                {"root_y", b->root_y},
                {"state", b->state},
                {"time", b->time}});
          break;
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
          emit({{"event", type == XCB_FOCUS_IN ? "focus_in" : "focus_out"}});
          break;
        case XCB_MAPPING_NOTIFY: {
          auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
          if (m->request == XCB_MAPPING_KEYBOARD) {
            // Collects any outstanding reply before its cookie is replaced. The new request is
            // flushed before "mapping" is printed.
            take_keymap();
            request_keymap();
            xcb_flush(c);
            emit({{"event", "mapping"}});
          }
          break;
        }
        case XCB_SELECTION_NOTIFY: {
          auto* s = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
          // No property means that the conversion failed, for example because nobody owns the
          // clipboard.
          if (s->property == XCB_ATOM_NONE) {
            emit({{"event", "paste"}, {"text", nullptr}});
          } else {
            read_paste(true);
          }
          break;
        }
        case XCB_PROPERTY_NOTIFY: {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          // Deleting the property in read_paste() raises this event too, so only new values count
          // as chunks.
          if (paste_incr && p->atom == atom("PROBE_PASTE") && p->state == XCB_PROPERTY_NEW_VALUE) read_paste(false);
          break;
        }
        case XCB_CLIENT_MESSAGE: {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
          if (m->type == atom("WM_PROTOCOLS") && m->data.data32[0] == atom("WM_DELETE_WINDOW")) {
            // Returning skips the free() at the end of the loop.
            std::free(ev);
            return 0;
          }
          break;
        }
        default:
          break;
      }
      std::free(ev);
    }
    // xcb_poll_for_event() returns null both for an empty queue and for a broken connection; this
    // tells them apart.
    if (xcb_connection_has_error(c)) return 3;
    int timeout = -1;
    if (!o.hidden && !mapped_requested) {
      auto due = start + std::chrono::milliseconds(o.map_after_ms);
      // Recomputed on each turn, so an early wake-up does not extend the delay: with 500 ms asked
      // and 120 ms gone, poll() waits at most 380 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        xcb_map_window(c, win);
        xcb_flush(c);
        mapped_requested = true;
        continue;
      }
      timeout = static_cast<int>(left);
    }
    // An interrupted wait starts the turn again with a fresh timeout.
    if (::poll(fds, 2, timeout) < 0) continue;
    // A closed pipe may report POLLHUP without POLLIN; read() then returns 0 and the probe ends.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      input.append(buf, static_cast<std::size_t>(n));
      // A read may hold several commands or part of one: "map\nwhe" runs "map" and keeps "whe" for
      // the next read.
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (!handle_command(line, o)) return 0;
      }
    }
  }
}
