/*
 * Sends tray events into the headless backend and checks what the application does to its windows:
 * releasing the left button restores one window, releasing the right button toggles the window
 * `tray`. After each event `deliver` runs an empty task on the loop, so the windows' recorded
 * calls, their positions and the log are read once the event has been handled. The log is read in
 * portions, and a test that compares it first calls `new_lines` to discard what start-up or its
 * own preparation wrote. The last test needs no application and calls the two position functions
 * directly.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "app/window_restore.hpp"
#include "setup_app.hpp"

namespace orbitane::app {
namespace {
using Args = std::vector<std::string>;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEvent;
using shell::TrayEventKind;

// The default is a release, because that is the state the application acts on; a press has to be
// asked for.
TrayEvent click(MouseButton b, double x = 0, double y = 0, ButtonState st = ButtonState::up) {
  return {.kind = TrayEventKind::click, .button = b, .state = st, .x = x, .y = y};
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s_.set_up()); }
  void deliver(const TrayEvent& e) {
    s_.backend().deliver_tray_event(e);
    s_.on_loop([] {});
  }
  void open(const std::string& label) {
    s_.on_loop([&] { ASSERT_TRUE(s_.app().create_window({.label = label, .url = "index.html"})); });
  }
  // `seen_` counts the lines already handed out. With 5 seen and 7 in the log it returns the last
  // 2 and moves to 7. This relies on the log only growing.
  std::vector<std::string> new_lines() {
    auto all = s_.lines();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  test::SetupApp s_;
  std::size_t seen_ = 0;
};

// The candidates are tried in the order onboarding, login, main. Both onboarding and main are open
// here, and the untouched main shows that the search ends at the first one found.
TEST_F(Tray, LeftClickRestoresTheFirstCandidateOnly) {
  open("onboarding");
  new_lines();
  deliver(click(MouseButton::left));
  EXPECT_EQ(s_.window("onboarding")->calls(), (Args{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(s_.window("main")->calls().empty());
  EXPECT_EQ(new_lines(), (Args{"I [WindowFocus] 已尝试恢复并聚焦窗口: onboarding",
                               "I [Tray] 左键点击唤醒结果: Some(\"onboarding\")"}));
}

TEST_F(Tray, LeftClickBringsAMinimisedMainBack) {
  ASSERT_TRUE(s_.window("main")->minimize());
  new_lines();
  deliver(click(MouseButton::left));
  auto main = s_.window("main");
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->focused());
  EXPECT_EQ(new_lines(), (Args{"I [WindowFocus] 已尝试恢复并聚焦窗口: main", "I [Tray] 左键点击唤醒结果: Some(\"main\")"}));
}

// A failed step is logged as a warning with its reason and the next one still runs. The warnings
// follow the order of the calls, not the order in which the failures were injected, and the result
// still names main.
TEST_F(Tray, EveryRestoreStepIsTriedWhenOneFails) {
  s_.window("main")->inject_failure("show", "display gone");
  s_.window("main")->inject_failure("unminimize", "busy");
  new_lines();
  deliver(click(MouseButton::left));
  EXPECT_EQ(s_.window("main")->calls(), (Args{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(new_lines(), (Args{"W [WindowFocus] 窗口 main unminimize 失败（非致命）: busy",
                               "W [WindowFocus] 窗口 main show 失败（非致命）: display gone",
                               "I [WindowFocus] 已尝试恢复并聚焦窗口: main", "I [Tray] 左键点击唤醒结果: Some(\"main\")"}));
}

TEST_F(Tray, LeftClickWithNothingToRestore) {
  s_.on_loop([&] { s_.app().remove_window("main"); });
  new_lines();
  deliver(click(MouseButton::left));
  EXPECT_EQ(new_lines(), (Args{"W [WindowFocus] 未找到可恢复窗口，候选列表: [\"onboarding\", \"login\", \"main\"]",
                               "I [Tray] 左键点击唤醒结果: None"}));
}

// The popup's corner lies 264 by 440 units left of and above the click, multiplied by the scale
// factor. At 1.5 that is 396 and 660, so a click at (1000, 900) gives (604, 240).
TEST_F(Tray, RightClickTogglesThePopupAtTheClick) {
  auto popup = s_.window("tray");
  popup->set_scale_factor(1.5);
  deliver(click(MouseButton::right, 1000, 900));
  EXPECT_EQ(popup->position(), (std::pair<int, int>{604, 240}));
  EXPECT_EQ(popup->calls(), (Args{"is_visible", "scale_factor", "set_position", "show", "set_focus"}));
  EXPECT_TRUE(popup->visible());
  deliver(click(MouseButton::right, 10, 10));  // visible: hidden where it is
  EXPECT_FALSE(popup->visible());
  EXPECT_EQ(popup->position(), (std::pair<int, int>{604, 240}));
  popup->set_scale_factor(1.0);
  // The scale is asked for again at each opening: at 1.0 the result is 300 - 264 = 36 and 500 -
  // 440 = 60.
  deliver(click(MouseButton::right, 300, 500));
  EXPECT_TRUE(popup->visible());
  EXPECT_EQ(popup->position(), (std::pair<int, int>{36, 60}));
}

// An unanswered visibility query leads to the opening path although the window is visible. With
// the scale taken as 1, the position is 1000 - 264 = 736 and 900 - 440 = 460. The first `show` in
// the list is the test's own, and the failing second one does not prevent `set_focus`.
TEST_F(Tray, FailedQueriesCountAsHiddenAndScaleOne) {
  auto popup = s_.window("tray");
  ASSERT_TRUE(popup->show());  // visible, but the question fails
  popup->inject_failure("is_visible", "x");
  popup->inject_failure("scale_factor", "x");
  popup->inject_failure("show", "x");
  deliver(click(MouseButton::right, 1000, 900));
  EXPECT_EQ(popup->calls(), (Args{"show", "is_visible", "scale_factor", "set_position", "show", "set_focus"}));
  EXPECT_EQ(popup->position(), (std::pair<int, int>{736, 460}));
}

TEST_F(Tray, OtherEventsDoNothing) {
  new_lines();
  // The presses matter most: if they acted as well, one physical click would toggle the popup
  // twice.
  for (auto e : {click(MouseButton::right, 5, 5, ButtonState::down), click(MouseButton::left, 5, 5, ButtonState::down),
                 click(MouseButton::middle), TrayEvent{.kind = TrayEventKind::double_click},
                 TrayEvent{.kind = TrayEventKind::enter}, TrayEvent{.kind = TrayEventKind::move},
                 TrayEvent{.kind = TrayEventKind::leave}}) {
    deliver(e);
  }
  EXPECT_TRUE(s_.window("tray")->calls().empty());
  EXPECT_TRUE(s_.window("main")->calls().empty());
  EXPECT_TRUE(new_lines().empty());
}

TEST(TrayPopup, PositionIsASaturatingTruncation) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  // Converting a double outside the integer's range is undefined in C++, so the limits and NaN
  // need handling before the cast. Fractions are cut towards zero, which turns -2.9 into -2 and
  // -0.5 into 0.
  struct Case {
    double v;
    std::int32_t want;
  } cases[] = {{2.9, 2}, {-2.9, -2}, {-0.5, 0}, {std::nan(""), 0}, {1e12, kMax}, {-1e12, kMin},
               {inf, kMax}, {-inf, kMin}, {2147483647.9, kMax}, {-2147483648.9, kMin}};
  for (auto c : cases) EXPECT_EQ(saturating_i32(c.v), c.want) << c.v;
  EXPECT_EQ(tray_popup_position(1000, 900, 1.5), (std::pair<std::int32_t, std::int32_t>{604, 240}));
  // NaN becomes 0, and 0 - 440 stays -440: the function does not push the popup back onto the
  // screen.
  EXPECT_EQ(tray_popup_position(std::nan(""), 0, 1), (std::pair<std::int32_t, std::int32_t>{0, -440}));
}

}  // namespace
}  // namespace orbitane::app
