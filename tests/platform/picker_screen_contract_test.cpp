// The picker screen's contract (platform/picker_screen.hpp), held by X11 (Xvfb with openbox, input
// through XTest, probe windows) and by the scripted screen over the scripted desktop alike: the
// pointer, its buttons and Escape, the front-most window at a point past the overlay, and one
// holder of the middle button at a time.
#include <gtest/gtest.h>

#include <span>

#include "platform/linux/picker_screen.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/picker_screen.hpp"
#include "support/eventually.hpp"
#include "support/suite_desktop.hpp"
#include "support/x11_probe.hpp"

namespace orbitane::platform {
namespace {

// Both kinds take the same requested rectangle, so one set of test coordinates serves the scripted
// and the real desktop.
struct Place {
  int x, y, width, height;
};

// The scripted screen plays the events as the person's hand on it.
struct SimKind : test::NoDesktop {
  // Declared first because members initialise in order: the screen below is built over this
  // desktop, and open() adds its windows to it.
  std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
  std::shared_ptr<SimPickerScreen> sim = make_sim_picker_screen(desktop);
  // The same object as sim, seen through the interface the fixture uses, so state set by send()
  // shows up in the sessions opened here.
  std::shared_ptr<PickerScreen> screen = sim;
  // Turns each event into a state change on the scripted screen, in order. Any button other than
  // left counts as middle, and keys other than Escape are dropped.
  void send(std::span<const InputEvent> events) {
    for (const auto& e : events) {
      const bool down = e.type == InputEvent::Type::button_down || e.type == InputEvent::Type::key_down;
      if (e.type == InputEvent::Type::move) sim->move(e.x, e.y);
      if (e.type == InputEvent::Type::button_down || e.type == InputEvent::Type::button_up) {
        (sim.get()->*(e.button == MouseButton::left ? &SimPickerScreen::set_left : &SimPickerScreen::set_middle))(down);
      }
      if ((e.type == InputEvent::Type::key_down || e.type == InputEvent::Type::key_up) && e.key == Key::of(NamedKey::escape)) {
        sim->set_escape(down);
      }
    }
  }
  // A shown window in front of the others, with its outer rectangle.
  TopLevelWindow open(const std::string& title, Place p) {
    TopLevelWindow t;
    t.title = title;
    t.class_name = "OrbitaneProbe";
    t.x = p.x, t.y = p.y, t.width = static_cast<std::uint32_t>(p.width), t.height = static_cast<std::uint32_t>(p.height);
    t.visible = true;
    // The desktop hands out the id, so raise() can only follow this, and the returned copy carries
    // the id for the tests to compare.
    t.id = desktop->add_window(t);
    desktop->raise(t.id);
    return t;
  }
};

struct X11Kind : test::SuiteDesktop<X11Kind> {
  static test::DesktopSession::Options options() { return test::DesktopSession::windows_only(); }
  // One connection shared by the screen, the input and the window list, hence declared ahead of
  // them.
  std::shared_ptr<X11Display> display = x11_display({session->display()});
  std::shared_ptr<PickerScreen> screen = make_linux_picker_screen(display);
  std::shared_ptr<Input> input = make_linux_input(display);
  std::vector<std::unique_ptr<test::ProbeWindow>> probes;
  void send(std::span<const InputEvent> events) {
    auto r = input->send(events);
    // A failed assertion leaves only this function; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(r) << r.error();
  }
  TopLevelWindow open(const std::string& title, Place p) {
    auto w = test::ProbeWindow::start(*session, {.title = title, .x = p.x, .y = p.y, .width = p.width, .height = p.height});
    EXPECT_TRUE(w) << w.error();
    // ASSERT cannot be used in a function that returns a value, so a failed start yields a default
    // window and the caller checks the ids itself.
    if (!w) return {};
    probes.push_back(std::move(*w));
    // Reads the window back from the desktop's list, so the tests work from its listed geometry
    // and not from the rectangle requested.
    auto t = test::listed_window(*make_linux_top_level_windows(display), probes.back()->window());
    if (!t) ADD_FAILURE() << "the window is not listed";
    return t.value_or(TopLevelWindow{});
  }
  // Lets go of whatever a test that stopped early left pressed, since the X server outlives this
  // object and the next test would see it. The body runs before the members are destroyed, so
  // input is still usable.
  ~X11Kind() {
    const InputEvent up[] = {InputEvent::button_up(MouseButton::left), InputEvent::button_up(MouseButton::middle),
                             InputEvent::key_up(Key::of(NamedKey::escape))};
    (void)input->send(up);
  }
};

template <class Kind>
class PickerScreenContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  static void TearDownTestSuite() { Kind::tear_down(); }
  void SetUp() override {
    // Each test gets a fresh session; if opening fails, the assertion in SetUp keeps the test body
    // from running.
    auto s = kind_.screen->open();
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
  }
  void send(std::initializer_list<InputEvent> events) { kind_.send(std::span<const InputEvent>(events.begin(), events.size())); }
  Kind kind_;
  // Declared after kind_ so that it is destroyed first, while the screen and display it came from
  // still exist.
  std::unique_ptr<PickerSession> session_;
};

using Kinds = ::testing::Types<SimKind, X11Kind>;
TYPED_TEST_SUITE(PickerScreenContract, Kinds);

TYPED_TEST(PickerScreenContract, PointerButtonsAndEscape) {
  // The fixture is a template base, so its members are reached through this->.
  PickerSession& s = *this->session_;
  this->send({InputEvent::move(321, 234)});
  auto p = s.pointer();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->x, 321);
  EXPECT_EQ(p->y, 234);
  EXPECT_FALSE(p->left);
  EXPECT_FALSE(p->middle);
  this->send({InputEvent::button_down(MouseButton::left)});
  EXPECT_TRUE(s.pointer()->left);
  // Both changes go in one batch: the left button must read as up while the middle one reads as
  // down, which shows the two are tracked apart.
  this->send({InputEvent::button_up(MouseButton::left), InputEvent::button_down(MouseButton::middle)});
  // A reading is a snapshot, so p has to be fetched again to see the new buttons.
  p = s.pointer();
  EXPECT_FALSE(p->left);
  EXPECT_TRUE(p->middle);
  this->send({InputEvent::button_up(MouseButton::middle)});

  EXPECT_FALSE(s.escape_down());
  this->send({InputEvent::key_down(Key::of(NamedKey::escape))});
  EXPECT_TRUE(s.escape_down());
  this->send({InputEvent::key_up(Key::of(NamedKey::escape))});
  EXPECT_FALSE(s.escape_down());
}

TYPED_TEST(PickerScreenContract, WindowAtAPointIsTheFrontMostAndPassesOverTheOverlay) {
  PickerSession& s = *this->session_;
  TopLevelWindow below = this->kind_.open("Below", {100, 100, 300, 200});
  TopLevelWindow above = this->kind_.open("Above", {250, 150, 300, 200});
  ASSERT_TRUE(below.id && above.id);
  // A point inside both windows. With the requested rectangles it is (270, 250): Below spans x 100
  // to 399 and y 100 to 299, Above x 250 to 549 and y 150 to 349, so only stacking order decides
  // the answer.
  const std::int32_t bx = above.x + 20, by = above.y + static_cast<std::int32_t>(above.height) / 2;
  auto at = s.window_at(bx, by);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(*at, above.id);
  // Near Below's lower left corner, (110, 290) as requested, which is left of Above's edge at 250.
  EXPECT_EQ(*s.window_at(below.x + 10, below.y + static_cast<std::int32_t>(below.height) - 10), below.id);
  // The outer result must succeed and hold an empty optional: no window at a point is an answer,
  // not an error.
  EXPECT_EQ(*s.window_at(1800, 1000), std::nullopt);  // the bare desktop

  auto overlay = s.create_overlay();
  ASSERT_TRUE(overlay) << overlay.error();
  (*overlay)->place({bx - 5, by - 5, 50, 50});
  // The overlay now covers the point, from (265, 245) for 50 pixels each way, yet the window
  // beneath it is still the answer.
  EXPECT_EQ(*s.window_at(bx, by), above.id);
  (*overlay)->place({1700, 900, 200, 150});
  // Here the overlay spans x 1700 to 1899 and y 900 to 1049 with nothing beneath, so it must not
  // be reported itself.
  EXPECT_EQ(*s.window_at(1800, 1000), std::nullopt);
}

// While one session holds the middle button no other can; once it ends, another can.
TYPED_TEST(PickerScreenContract, OneHolderOfTheMiddleButtonAtATime) {
  ASSERT_TRUE(this->session_->hold_middle_button());
  // A second session opens while the first is alive; only the button hold is exclusive.
  auto other = this->kind_.screen->open();
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE((*other)->hold_middle_button());
  // Destroying the session is what gives up the hold; no separate release is called.
  this->session_.reset();
  // The session refused earlier can try again, so a refusal does not spoil it.
  EXPECT_TRUE((*other)->hold_middle_button());
}

}  // namespace
}  // namespace orbitane::platform
