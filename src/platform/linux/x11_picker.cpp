// The picker's screen on X11. Each session opens a connection of its own: the overlay windows and
// the middle-button grab belong to that connection, so the server takes them away when the
// session ends, however it ends.
//
// The overlay is an override-redirect window (no window manager frames, moves or focuses it)
// whose input shape is empty, so the pointer's events and the point lookups of other programs go
// to the windows beneath. With a compositor running it is the violet rectangle at the opacity
// asked for (_NET_WM_WINDOW_OPACITY); without one a translucent window cannot be shown, and a
// solid one would hide what it marks, so it is cut down to its outline (bounding shape).
#include <X11/keysym.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "platform/linux/picker_screen.hpp"
#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;

constexpr std::uint8_t kShapeBounding = 0;  // shape kinds of the SHAPE extension
constexpr std::uint8_t kShapeInput = 2;
constexpr std::uint16_t kCrossGlyph = 34;  // "crosshair" in the cursor font; its mask follows it
constexpr std::int32_t kOutlineWidth = 3;

// One channel value (0-255) placed in a visual's mask.
std::uint32_t channel(std::uint32_t value, std::uint32_t mask) {
  // An empty mask has no set bit, so the loop below would shift past its width.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  std::uint32_t max = mask >> shift;
  // Scales to the mask's range, rounding to nearest. For mask 0xF800 shift is 11 and max is 31, so
  // 128 becomes (128 * 31 + 127) / 255 = 16 and lands as 0x8000.
  return ((value * max + 127) / 255) << shift;
}

std::uint32_t overlay_pixel(const x11::Connection& x) {
  // Without channel masks a colour cannot be composed from its parts, so the overlay falls back to
  // the screen's white.
  if (x.red_mask == 0) return x.screen->white_pixel;
  return channel((kPickerOverlayRgb >> 16) & 0xFF, x.red_mask) | channel((kPickerOverlayRgb >> 8) & 0xFF, x.green_mask) |
         channel(kPickerOverlayRgb & 0xFF, x.blue_mask);
}

xcb_atom_t intern(const x11::Connection& x, std::string_view name) {
  // The 0 lets the server create a missing atom, so XCB_ATOM_NONE here means that the request
  // failed, not that the name was unknown.
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(x.c, xcb_intern_atom(x.c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

class X11Overlay final : public PickerOverlay {
 public:
  // Takes over the window `w` and destroys it at the end. The registry is borrowed from the
  // session that made the overlay, so that session must still exist when the overlay is destroyed.
  X11Overlay(std::shared_ptr<x11::Connection> x, xcb_window_t w, bool compositor, xcb_atom_t opacity,
             std::unordered_set<xcb_window_t>* registry)
      : x_(std::move(x)), w_(w), compositor_(compositor), opacity_(opacity), registry_(registry) {}

  // Gone from the screen when this returns (a round trip: the server has carried it out).
  ~X11Overlay() override {
    xcb_destroy_window(x_->c, w_);
    x11::sync(*x_);
    // Erased only once the server has destroyed the window, so window_at skips the id for as long
    // as it can turn up in the window tree.
    registry_->erase(w_);
  }

  void place(const OverlayRect& r) override {
    // X rejects windows of zero size. An empty rectangle changes nothing: an overlay already on
    // screen stays where it was.
    if (r.width <= 0 || r.height <= 0) return;
    // The values must stand in the order of the mask's bits, lowest first. The casts keep the bits
    // of negative coordinates, which the server reads as signed again. Stacking above is repeated
    // on every call, so the overlay returns to the top over windows raised since.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                                    static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height),
                                    XCB_STACK_MODE_ABOVE};
    xcb_configure_window(x_->c, w_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    // The outline is relative to the window's corner, so a mere move keeps it valid and only a new
    // size needs new strips.
    if (!compositor_ && (r.width != size_.width || r.height != size_.height)) outline(r.width, r.height);
    size_ = r;
    // Mapped after it is configured, so the window does not flash up at its former place or its
    // initial 1x1 size.
    if (!mapped_) xcb_map_window(x_->c, w_);
    mapped_ = true;
    xcb_flush(x_->c);
  }

  void hide() override {
    if (!mapped_) return;
    xcb_unmap_window(x_->c, w_);
    mapped_ = false;
    // The round trip means that the overlay is off the screen when this returns, so a caller may
    // look at what was beneath it.
    x11::sync(*x_);
  }

  void take_input(bool take) override {
    if (take) {
      // No region: the default input shape, the whole window.
      xcb_xfixes_set_window_shape_region(x_->c, w_, kShapeInput, 0, 0, XCB_NONE);
    } else {
      // An empty region differs from XCB_NONE above: it leaves no point of the window that takes
      // input, while XCB_NONE removes the custom shape.
      set_region(kShapeInput, {});
    }
    x11::sync(*x_);  // in effect for the next pointer event, whoever sends it
  }

  void set_alpha(std::uint8_t alpha) override {
    // Remembered even when it cannot be shown, so alpha() reports the last value asked for.
    alpha_ = alpha;
    if (!compositor_ || opacity_ == XCB_ATOM_NONE) return;
    // Stretches 0-255 over the full 32-bit range: 128 becomes 0x80808080 and 255 becomes
    // 0xFFFFFFFF. The product needs 64 bits.
    std::uint32_t v = static_cast<std::uint32_t>((std::uint64_t{alpha} * 0xFFFFFFFFull) / 255);
    xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, w_, opacity_, XCB_ATOM_CARDINAL, 32, 1, &v);
    xcb_flush(x_->c);
  }

  std::uint8_t alpha() const override { return alpha_; }

 private:
  // Sets one of the window's shapes to the union of `rects`; none at all gives an empty shape. The
  // server copies the region into the shape, so it can be destroyed straight away. Nothing is
  // flushed here: callers do that with their own flush or sync.
  void set_region(std::uint8_t kind, const std::vector<xcb_rectangle_t>& rects) {
    xcb_xfixes_region_t region = xcb_generate_id(x_->c);
    xcb_xfixes_create_region(x_->c, region, static_cast<std::uint32_t>(rects.size()), rects.data());
    xcb_xfixes_set_window_shape_region(x_->c, w_, kind, 0, 0, region);
    xcb_xfixes_destroy_region(x_->c, region);
  }

  // The window's visible part: a frame along its edges (the whole of it when it is too small).
  void outline(std::int32_t w, std::int32_t h) {
    // Rectangles carry 16-bit fields, signed for positions and unsigned for sizes. Clamping keeps
    // large or negative values from wrapping round.
    auto s = [](std::int32_t v) { return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, 0, 32767)); };
    auto u = [](std::int32_t v) { return static_cast<std::uint16_t>(std::clamp<std::int32_t>(v, 0, 65535)); };
    // For 100x50 b is 3: strips of 100x3 at y 0 and y 47, and sides of 3x44 at x 0 and x 97. For
    // 10x2 b is 2, the top strip covers everything and the side height of -2 is clamped to 0.
    std::int32_t b = std::min({kOutlineWidth, w, h});
    std::vector<xcb_rectangle_t> rects = {
        {0, 0, u(w), u(b)},
        {0, s(h - b), u(w), u(b)},
        {0, s(b), u(b), u(h - 2 * b)},
        {s(w - b), s(b), u(b), u(h - 2 * b)},
    };
    set_region(kShapeBounding, rects);
  }

  std::shared_ptr<x11::Connection> x_;
  xcb_window_t w_;
  bool compositor_;
  xcb_atom_t opacity_;
  std::unordered_set<xcb_window_t>* registry_;
  bool mapped_ = false;
  // The rectangle of the last place() call; only its size is used, to tell whether the outline
  // must be cut anew.
  OverlayRect size_;
  std::uint8_t alpha_ = 255;
};

// Answers the picker's questions about pointer, keys, cursor and windows by asking the server
// afresh each time, and makes the overlays. It keeps the ids of its living overlays so that its
// own window lookup can pass over them.
class X11PickerSession final : public PickerSession {
 public:
  explicit X11PickerSession(std::shared_ptr<x11::Connection> x) : x_(std::move(x)) {
    find_escape_codes();
    xcb_font_t font = xcb_generate_id(x_->c);
    xcb_open_font(x_->c, font, 6, "cursor");
    cross_ = xcb_generate_id(x_->c);
    xcb_create_glyph_cursor(x_->c, cross_, font, font, kCrossGlyph, kCrossGlyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    // The cursor lives on without the font it was made from. Its cross is black with a white mask
    // edge, so it shows on dark and light ground.
    xcb_close_font(x_->c, font);
    xcb_flush(x_->c);
  }

  Result<PointerState> pointer() override {
    // Nothing else empties the event queue, so without this the grab's button events would pile up
    // for the whole session.
    drain_events();
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(x_->c, xcb_query_pointer(x_->c, x_->root), &err));
    if (err) std::free(err);
    if (!r) return fail_text(x_->broken() ? "the display connection broke" : "the pointer cannot be read");
    PointerState p;
    p.x = r->root_x;
    p.y = r->root_y;
    p.left = (r->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
    p.middle = (r->mask & XCB_KEY_BUT_MASK_BUTTON_2) != 0;
    return p;
  }

  bool escape_down() override {
    Reply<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(x_->c, xcb_query_keymap(x_->c), nullptr));
    if (!r) return false;
    // The reply holds one bit per keycode: code 9 is bit 1 of byte 1. Any key mapped to Escape
    // counts.
    return std::any_of(escape_codes_.begin(), escape_codes_.end(),
                       [&](std::uint8_t code) { return (r->keys[code / 8] >> (code % 8)) & 1; });
  }

  std::optional<std::string> cursor_name() override {
    if (!x_->xfixes) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_and_name_reply_t> r(xcb_xfixes_get_cursor_image_and_name_reply(
        x_->c, xcb_xfixes_get_cursor_image_and_name(x_->c), nullptr));
    if (!r || r->width == 0 || r->height == 0) return std::nullopt;
    // A cursor that its program never named has no atom; callers get the same empty answer as for
    // one that cannot be read.
    if (r->cursor_atom == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(x_->c, xcb_get_atom_name(x_->c, r->cursor_atom), nullptr));
    if (!n) return std::nullopt;
    return std::string(xcb_get_atom_name_name(n.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(n.get())));
  }

  Result<std::optional<WindowId>> window_at(std::int32_t x, std::int32_t y) override {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x_->c, xcb_query_tree(x_->c, x_->root), &err));
    if (err) std::free(err);
    if (!tree) return fail_text("the window stack cannot be read");
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    // Bottom to top; every question sent before the first answer is read.
    struct Ask {
      xcb_window_t w;
      xcb_get_window_attributes_cookie_t attrs;
      xcb_get_geometry_cookie_t geo;
    };
    std::vector<Ask> asks;
    asks.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Our own overlay lies on top of what it marks and would otherwise be the hit.
      if (overlays_.contains(kids[i])) continue;
      asks.push_back({kids[i], xcb_get_window_attributes(x_->c, kids[i]), xcb_get_geometry(x_->c, kids[i])});
    }
    std::optional<xcb_window_t> hit;
    // Walks from the topmost window down, so the first match is the one seen at that point.
    for (auto it = asks.rbegin(); it != asks.rend(); ++it) {
      Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(x_->c, it->attrs, &err));
      // A window may vanish between the tree and this question, which gives an error here and
      // leaves `a` null. Resetting err keeps the next check from freeing it twice.
      if (err) std::free(std::exchange(err, nullptr));
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x_->c, it->geo, &err));
      if (err) std::free(std::exchange(err, nullptr));
      if (hit || !a || !g) continue;  // every reply is still read, so none stays queued
      if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      // The position is the outer corner of the border, but the size leaves the border out. With x
      // 10, width 100 and border 2, right is 114 and 113 is the last column inside.
      std::int32_t right = g->x + g->width + 2 * g->border_width, bottom = g->y + g->height + 2 * g->border_width;
      if (x >= g->x && x < right && y >= g->y && y < bottom) hit = it->w;
    }
    if (!hit) return std::nullopt;
    // The hit is often a window manager's frame, so the program's own window is looked for inside
    // it. Menus and the like carry no WM_STATE and are returned as they are.
    return client_of(*hit, 3).value_or(*hit);
  }

  Result<std::unique_ptr<PickerOverlay>> create_overlay() override {
    if (!x_->xfixes) return fail_text("the display cannot let input pass through a window (no XFIXES extension)");
    xcb_window_t w = xcb_generate_id(x_->c);
    // In the order of the mask bits below: background pixel, override-redirect on, cursor.
    const std::uint32_t values[] = {overlay_pixel(*x_), 1u, cross_};
    auto ck = xcb_create_window_checked(x_->c, XCB_COPY_FROM_PARENT, w, x_->root, 0, 0, 1, 1, 0,
                                        XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen->root_visual,
                                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
    // Waits for the server's verdict, so a failure is reported before any overlay object takes
    // charge of the id.
    if (Reply<xcb_generic_error_t> e(xcb_request_check(x_->c, ck)); e) {
      return fail("the overlay window cannot be made: {}", x11::error_text(*e));
    }
    // WM_CLASS is two strings, instance and class, each ended by a NUL; sizeof counts the closing
    // one too.
    static constexpr char kClass[] = "OrbitanePickerOverlayWindow\0OrbitanePickerOverlayWindow";
    xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
    xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_atom_t opacity = intern(*x_, "_NET_WM_WINDOW_OPACITY");
    // Whether a compositor runs is settled here for the overlay's whole life; one made later asks
    // again.
    auto overlay = std::make_unique<X11Overlay>(x_, w, compositor_running(), opacity, &overlays_);
    overlays_.insert(w);
    // Done while the window is still unmapped, so it lets the pointer through from the moment
    // place() first shows it.
    overlay->take_input(false);
    return std::unique_ptr<PickerOverlay>(std::move(overlay));
  }

  Status hold_middle_button() override {
    // Grabbing on the root with any modifier catches the middle button over every window, and the
    // 0 (owner events off) reports it to this connection alone. Async modes keep pointer and
    // keyboard running during the press. The server refuses if another client holds the same grab.
    auto ck = xcb_grab_button_checked(x_->c, 0, x_->root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, cross_, XCB_BUTTON_INDEX_2,
                                      XCB_MOD_MASK_ANY);
    if (Reply<xcb_generic_error_t> e(xcb_request_check(x_->c, ck)); e) {
      return fail("the middle button is held by another program ({})", x11::error_text(*e));
    }
    return {};
  }

 private:
  void find_escape_codes() {
    const xcb_setup_t* s = xcb_get_setup(x_->c);
    // X keycodes lie within 8 to 255, so the count is at most 248 and fits the byte.
    auto count = static_cast<std::uint8_t>(s->max_keycode - s->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> r(
        xcb_get_keyboard_mapping_reply(x_->c, xcb_get_keyboard_mapping(x_->c, s->min_keycode, count), nullptr));
    if (!r || r->keysyms_per_keycode == 0) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    int len = xcb_get_keyboard_mapping_keysyms_length(r.get());
    for (int i = 0; i < len; ++i) {
      // The table has keysyms_per_keycode entries for each code in turn: with 7 per code and a
      // lowest code of 8, entry 9 belongs to code 9. A code listed twice does no harm to
      // escape_down().
      if (syms[i] == XK_Escape) escape_codes_.push_back(static_cast<std::uint8_t>(s->min_keycode + i / r->keysyms_per_keycode));
    }
  }

  // The window below `w` that a program manages as its top-level window (it carries WM_STATE):
  // `w` itself, or one inside the frame a window manager put around it.
  std::optional<xcb_window_t> client_of(xcb_window_t w, int depth) {
    auto state = x11::take_property(*x_, x11::request_property(*x_, w, x_->atoms.WM_STATE, 8));
    if (state) return w;
    // Tested after `w` itself, so depth 0 still checks one window. The limit bounds the round
    // trips, since each window visited costs at least one.
    if (depth == 0) return std::nullopt;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x_->c, xcb_query_tree(x_->c, w), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
      if (auto c = client_of(kids[i], depth - 1)) return c;
    }
    return std::nullopt;
  }

  bool compositor_running() {
    // By convention a compositor owns the selection named for its screen, so having an owner is
    // the sign that one runs.
    xcb_atom_t cm = intern(*x_, "_NET_WM_CM_S0");
    if (cm == XCB_ATOM_NONE) return false;
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(x_->c, xcb_get_selection_owner(x_->c, cm), nullptr));
    return r && r->owner != XCB_NONE;
  }

  // The grab's button events come here; nobody reads them.
  void drain_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x_->c)) std::free(ev);
  }

  std::shared_ptr<x11::Connection> x_;
  std::vector<std::uint8_t> escape_codes_;
  xcb_cursor_t cross_ = XCB_NONE;
  std::unordered_set<xcb_window_t> overlays_;
};

class X11PickerScreen final : public PickerScreen {
 public:
  explicit X11PickerScreen(std::shared_ptr<X11Display> d) : display_(std::move(d)) {}

  Result<std::unique_ptr<PickerSession>> open() override {
    const std::string& name = display_->options().display;
    const char* env = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Only when neither the options nor DISPLAY name a display does a Wayland session get this
    // clearer message; otherwise the connection attempt decides.
    if (name.empty() && (!env || !*env) && wayland && *wayland) {
      return fail_text(
          "the element picker needs an X11 display: this is a Wayland session without X (DISPLAY is not set)");
    }
    auto x = x11::open_connection(name);
    if (!x) return fail("the element picker needs an X11 display: {}", x.error());
    return std::unique_ptr<PickerSession>(std::make_unique<X11PickerSession>(std::move(*x)));
  }

 private:
  // Used for its options alone; sessions do not share its connection.
  std::shared_ptr<X11Display> display_;
};

}  // namespace

std::shared_ptr<PickerScreen> make_linux_picker_screen(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11PickerScreen>(std::move(display));
}

}  // namespace orbitane::platform
