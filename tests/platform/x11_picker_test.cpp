// What is X11's own of the picker's screen (Xvfb with openbox, driven through XTEST; the contract
// both screens hold is picker_screen_contract_test.cpp): the overlay that input passes through,
// the hold of the middle button and the cursor's name.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <thread>

#include "platform/linux/picker_screen.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_test.hpp"
#include "support/eventually.hpp"

namespace orbitane::platform {
namespace {

using namespace std::chrono_literals;
using test::ProbeWindow;

class X11Picker : public test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    auto d = x11_display({session().display()});
    screen_ = make_linux_picker_screen(d);
    input_ = make_linux_input(d);
    windows_ = make_linux_top_level_windows(d);
    pixels_ = make_linux_screen_pixels(d);
    auto s = screen_->open();
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
  }
  void TearDown() override { send({InputEvent::button_up(MouseButton::left), InputEvent::button_up(MouseButton::middle)}); }

  void send(std::vector<InputEvent> events) {
    auto r = input_->send(events);
    ASSERT_TRUE(r) << r.error();
  }
  void click(MouseButton b, std::int32_t x, std::int32_t y) {
    send({InputEvent::move(x, y), InputEvent::button_down(b), InputEvent::button_up(b)});
  }
  TopLevelWindow frame_of(const ProbeWindow& p) {
    auto w = test::listed_window(*windows_, p.window());
    if (!w) ADD_FAILURE() << "probe window not listed";
    return w.value_or(TopLevelWindow{});
  }
  static bool pressed(ProbeWindow& p, int button, std::chrono::milliseconds wait = 2s) {
    return p.wait_for([&](const Json& e) { return e["event"] == "button_press" && e["button"] == button; }, wait)
        .has_value();
  }

  std::shared_ptr<PickerScreen> screen_;
  std::shared_ptr<Input> input_;
  std::shared_ptr<TopLevelWindows> windows_;
  std::shared_ptr<ScreenPixels> pixels_;
  std::unique_ptr<PickerSession> session_;
};

// The overlay as another client sees it: an override-redirect window of the picker's class, on
// top, that clicks go through (except while it takes input), shown as an outline here (no
// compositor), gone with its object.
TEST_F(X11Picker, OverlayLetsInputThroughAndShowsAnOutline) {
  auto p = probe({.title = "Under", .x = 300, .y = 300, .width = 400, .height = 300});
  ASSERT_TRUE(p);
  auto f = frame_of(*p);
  OverlayRect r{f.x + 50, f.y + 60, 200, 120};
  auto overlay = session_->create_overlay();
  ASSERT_TRUE(overlay) << overlay.error();
  (*overlay)->set_alpha(60);
  (*overlay)->place(r);

  xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto top_window = [&]() -> xcb_window_t {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    xcb_window_t top = XCB_NONE;
    const xcb_window_t* kids = xcb_query_tree_children(t);
    for (int i = xcb_query_tree_children_length(t) - 1; i >= 0 && top == XCB_NONE; --i) {
      auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) top = kids[i];
      std::free(a);
    }
    std::free(t);
    return top;
  };
  xcb_window_t w = top_window();
  auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  ASSERT_NE(attrs, nullptr);
  EXPECT_TRUE(attrs->override_redirect);
  std::free(attrs);
  auto* cls = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
  ASSERT_NE(cls, nullptr);
  std::string klass(static_cast<const char*>(xcb_get_property_value(cls)),
                    static_cast<std::size_t>(xcb_get_property_value_length(cls)));
  std::free(cls);
  EXPECT_EQ(klass, std::string("OrbitanePickerOverlayWindow\0OrbitanePickerOverlayWindow\0", 56));
  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(geo->x, r.x);
  EXPECT_EQ(geo->y, r.y);
  EXPECT_EQ(geo->width, r.width);
  EXPECT_EQ(geo->height, r.height);
  std::free(geo);

  // An outline: violet along the edges, the window beneath inside.
  auto edge = pixels_->capture(r.x + 1, r.y + r.height / 2, 1, 1);
  ASSERT_TRUE(edge) << edge.error();
  auto px = [](RgbaImage i) {
    to_rgba(i);
    const std::uint8_t* b = i.pixels.data();
    return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
  };
  EXPECT_EQ(px(*edge), kPickerOverlayRgb);
  auto inside = pixels_->capture(r.x + r.width / 2, r.y + r.height / 2, 1, 1);
  ASSERT_TRUE(inside);
  EXPECT_NE(px(*inside), kPickerOverlayRgb);

  // Clicks inside and on the outline reach the probe beneath.
  p->clear_events();
  click(MouseButton::left, r.x + r.width / 2, r.y + r.height / 2);
  EXPECT_TRUE(pressed(*p, 1));
  click(MouseButton::left, r.x + 1, r.y + 1);
  EXPECT_TRUE(pressed(*p, 1));
  // While it takes input, clicks where it is drawn do not.
  (*overlay)->take_input(true);
  click(MouseButton::left, r.x + 1, r.y + 1);
  EXPECT_FALSE(pressed(*p, 1, 300ms));
  (*overlay)->take_input(false);
  click(MouseButton::left, r.x + 1, r.y + 1);
  EXPECT_TRUE(pressed(*p, 1));

  (*overlay)->hide();
  EXPECT_NE(top_window(), w);
  overlay->reset();
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_generic_error_t* err = nullptr;
  std::free(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &err));
  EXPECT_NE(err, nullptr);  // destroyed
  std::free(err);
  xcb_disconnect(c);
}

// With a compositor (here: a client that owns its selection, as a compositor does) the overlay is
// the whole violet rectangle and its opacity goes to the compositor's property.
TEST_F(X11Picker, WithACompositorTheOpacityIsTheCompositors) {
  xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
  const xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto atom = [&](std::string_view name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  xcb_window_t owner = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, scr->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c, owner, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto overlay = session_->create_overlay();
  ASSERT_TRUE(overlay) << overlay.error();
  OverlayRect r{1200, 700, 160, 90};
  (*overlay)->place(r);
  (*overlay)->set_alpha(60);
  EXPECT_EQ((*overlay)->alpha(), 60);
  auto inside = pixels_->capture(r.x + r.width / 2, r.y + r.height / 2, 1, 1);
  ASSERT_TRUE(inside) << inside.error();
  to_rgba(*inside);
  const std::uint8_t* px = inside->pixels.data();
  EXPECT_EQ((std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2], kPickerOverlayRgb);

  auto at = session_->window_at(r.x + 5, r.y + 5);  // the overlay is passed over
  ASSERT_TRUE(at);
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, scr->root), nullptr);
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  xcb_window_t top = kids[xcb_query_tree_children_length(tree) - 1];
  std::free(tree);
  auto* op = xcb_get_property_reply(c, xcb_get_property(c, 0, top, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 0, 1),
                                    nullptr);
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(xcb_get_property_value_length(op), 4);
  EXPECT_EQ(*static_cast<const std::uint32_t*>(xcb_get_property_value(op)), 0xFFFFFFFFull * 60 / 255);
  std::free(op);
  xcb_disconnect(c);
}

// While a session holds the middle button, middle clicks reach no program (no primary selection
// pasted into a document) yet still read as held; the hold ends with the session.
TEST_F(X11Picker, HeldMiddleButtonReachesNoProgram) {
  auto p = probe({.title = "Document", .x = 400, .y = 200, .width = 300, .height = 200});
  ASSERT_TRUE(p);
  auto f = frame_of(*p);
  std::int32_t x = f.x + 100, y = f.y + 100;
  ASSERT_TRUE(session_->hold_middle_button());
  auto other = screen_->open();
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->hold_middle_button());  // one holder at a time
  other->reset();

  p->clear_events();
  send({InputEvent::move(x, y), InputEvent::button_down(MouseButton::middle)});
  EXPECT_TRUE(session_->pointer()->middle);
  send({InputEvent::button_up(MouseButton::middle)});
  EXPECT_FALSE(pressed(*p, 2, 300ms));
  click(MouseButton::left, x, y);  // the left button is not held
  EXPECT_TRUE(pressed(*p, 1));

  session_.reset();
  click(MouseButton::middle, x, y);
  EXPECT_TRUE(pressed(*p, 2));
}

TEST_F(X11Picker, CursorNameOfTheWindowUnderThePointer) {
  auto p = probe({.title = "Named cursor", .x = 500, .y = 500, .width = 200, .height = 150});
  ASSERT_TRUE(p);
  auto f = frame_of(*p);
  // A named cursor on the probe's window, as a cursor theme's loader names what it loads.
  xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, cursor, font, font, 152, 153, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);  // xterm
  xcb_xfixes_set_cursor_name(c, cursor, 4, "text");
  xcb_change_window_attributes(c, static_cast<xcb_window_t>(p->window()), XCB_CW_CURSOR, &cursor);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  send({InputEvent::move(f.x + 100, f.y + static_cast<std::int32_t>(f.height) - 40)});
  EXPECT_TRUE(test::eventually([&] { return session_->cursor_name() == "text"; })) << session_->cursor_name().value_or("-");
  send({InputEvent::move(1800, 1000)});
  EXPECT_TRUE(test::eventually([&] { return session_->cursor_name() != "text"; }));
  xcb_disconnect(c);
}

TEST(X11PickerScreen, NoDisplayIsAClearError) {
  auto s = make_linux_picker_screen(x11_display({":987654"}))->open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("the element picker needs an X11 display: cannot open display :987654")) << s.error();

  // A Wayland session without X.
  const char* display = std::getenv("DISPLAY");
  std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  s = make_linux_picker_screen(x11_display())->open();
  ::unsetenv("WAYLAND_DISPLAY");
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the element picker needs an X11 display: this is a Wayland session without X (DISPLAY is not set)");
}

}  // namespace
}  // namespace orbitane::platform
