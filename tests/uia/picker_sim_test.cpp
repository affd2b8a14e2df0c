// The picker on a scripted desktop and a virtual clock: the pointer, the buttons, Escape and the
// cursor change at set moments while the loop sleeps; the overlay's calls and opacity are kept.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/sim/accessibility.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/picker_screen.hpp"
#include "platform/sim/system_info.hpp"
#include "uia/picker.hpp"

namespace orbitane::uia {
namespace {

using namespace std::chrono_literals;
using platform::SimAccessibility;
using platform::SimElement;
namespace ct = platform::control_type;
using Id = SimAccessibility::NodeId;
using ms = std::chrono::milliseconds;

// Time moves only inside sleep(), and the scripted events run there too, on the loop's own thread.
// A run is therefore the same each time, and an event needs no lock to change the screen or to
// look at it in mid-run.
class VirtualClock final : public PickerClock {
 public:
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed_; }
  bool sleep(ms d) override {
    sleeps_.push_back(d);
    elapsed_ += d;
    // Due events run in order of time, and those set for the same moment in the order they were
    // added. An event falls at the end of the sleep that covers it: one set for 170 ms, with
    // sleeps of 50 ms, runs when the clock shows 200. Each is moved out and erased before its
    // call, so an event may itself add to the script.
    while (!script_.empty() && script_.begin()->first <= elapsed_) {
      auto f = std::move(script_.begin()->second);
      script_.erase(script_.begin());
      f();
    }
    // The limit counts from the fixture's construction, as elapsed_ is not reset: a test with
    // several runs shares the 60 s among them.
    return elapsed_ < ms(60000);  // a run that never ends fails the test instead of hanging it
  }
  // The moment is absolute, not counted from now. A second run in the same test has to add
  // elapsed(), or its events are already due and all run in the first sleep.
  void at(ms t, std::function<void()> f) { script_.emplace(t, std::move(f)); }
  ms elapsed() const { return elapsed_; }
  const std::vector<ms>& sleeps() const { return sleeps_; }

 private:
  std::chrono::steady_clock::time_point start_{};
  ms elapsed_{0};
  std::multimap<ms, std::function<void()>> script_;
  std::vector<ms> sleeps_;
};

// The scripted tree, with the rectangles of some elements read otherwise than they are found.
class Tree final : public platform::Accessibility {
 public:
  SimAccessibility sim;
  std::map<Id, platform::ElementRect> rect_reads;

  Result<platform::Element> root() override { return sim.root(); }
  Result<platform::ElementInfo> describe(const platform::Element& e, unsigned fields) override {
    auto info = sim.describe(e, fields);
    // The changed rectangle goes in whether or not fields asked for it; a failed read has no
    // record to change and is passed on as it is. Only describe() does this: element_at() still
    // hits the element by its rectangle in sim.
    if (auto it = rect_reads.find(SimAccessibility::id_of(e)); info && it != rect_reads.end()) info->rect = it->second;
    return info;
  }
  std::vector<Result<platform::ElementInfo>> describe_all(const std::vector<platform::Element>& l, unsigned f) override {
    return sim.describe_all(l, f);
  }
  Result<std::vector<platform::Element>> children(const platform::Element& e) override { return sim.children(e); }
  Result<std::optional<platform::Element>> parent(const platform::Element& e) override { return sim.parent(e); }
  Result<std::vector<platform::Element>> find_all(const platform::Element& e, platform::Scope s,
                                                  const platform::Condition& c, std::size_t limit) override {
    return sim.find_all(e, s, c, limit);
  }
  Result<std::size_t> count_all(const platform::Element& e, platform::Scope s, const platform::Condition& c) override {
    return sim.count_all(e, s, c);
  }
  Result<std::optional<platform::Element>> element_at(std::int32_t x, std::int32_t y) override {
    return sim.element_at(x, y);
  }
  Result<std::optional<std::string>> value(const platform::Element& e) override { return sim.value(e); }
  Result<std::optional<std::string>> text(const platform::Element& e) override { return sim.text(e); }
  Result<std::vector<std::string>> selected_texts(const platform::Element& e) override { return sim.selected_texts(e); }
  Result<std::vector<platform::Element>> selected_children(const platform::Element& e) override {
    return sim.selected_children(e);
  }
  Result<std::vector<std::string>> actions(const platform::Element& e) override { return sim.actions(e); }
  Status do_action(const platform::Element& e, std::size_t i) override { return sim.do_action(e, i); }
};

SimElement el(std::string name, std::int32_t type, platform::ElementRect r, std::uint32_t pid = 4242) {
  SimElement e;
  e.info.name = std::move(name);
  e.info.control_type = type;
  e.info.class_name = "Gtk" + std::to_string(type);
  e.info.rect = r;
  e.info.process_id = pid;
  return e;
}

class PickerSim : public ::testing::Test {
 protected:
  // The tree's window is 800x600 at 100,100, the desktop's 808x624 at 96,80. As they differ, a
  // rectangle in a result tells whether it came from the element or from the window list.
  void SetUp() override {
    window_ = tree_.sim.add(SimAccessibility::kDesktop, el("Editor", ct::window, {100, 100, 800, 600}));
    tree_.sim.add(window_, el("Header", ct::pane, {100, 120, 800, 100}));
    toolbar_ = tree_.sim.add(window_, el("Tools", ct::tool_bar, {100, 250, 800, 40}));
    bold_ = tree_.sim.add(toolbar_, el("Bold", ct::button, {110, 255, 30, 30}));
    edit_ = tree_.sim.add(window_, el("Search", ct::edit, {150, 300, 300, 30}));
    ok_ = tree_.sim.add(window_, el("OK", ct::button, {500, 400, 80, 40}));
    ghost_ = tree_.sim.add(window_, el("Ghost", ct::pane, {600, 500, 100, 50}));
    tree_.rect_reads[ghost_] = {600, 500, 0, 50};
    // A blank name and process id 0 leave two gaps that the window's record has to fill.
    unnamed_ = tree_.sim.add(window_, el("  ", ct::image, {150, 600, 40, 40}, 0));
    platform::TopLevelWindow w;
    w.title = "Editor";
    w.class_name = "EditorWindow";
    w.pid = 4242;
    w.x = 96, w.y = 80, w.width = 808, w.height = 624;
    w.visible = true;
    window_id_ = desktop_->add_window(w);
    processes_.set_image_path(4242, "/usr/bin/editor");
  }

  // The pointer held still at a point from the start.
  void rest_at(std::int32_t x, std::int32_t y) { screen_.move(x, y); }
  // The hold has to be longer than the loop's sleep. If one sleep spans both moments, press and
  // release run back to back and the loop never sees the button down. The lambdas copy the
  // arguments because they run after this call has returned.
  void left_click(ms t, std::int32_t x, std::int32_t y, ms hold = 40ms) {
    clock_.at(t, [=, this] { screen_.move(x, y); screen_.set_left(true); });
    clock_.at(t + hold, [=, this] { screen_.set_left(false); });
  }
  // The pointer reaches the end 50 ms before the release, so the loop can see the final point with
  // the button still down.
  void middle_drag(ms t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    clock_.at(t, [=, this] { screen_.move(x0, y0); screen_.set_middle(true); });
    clock_.at(t + 50ms, [=, this] { screen_.move((x0 + x1) / 2, (y0 + y1) / 2); });
    clock_.at(t + 100ms, [=, this] { screen_.move(x1, y1); });
    clock_.at(t + 150ms, [=, this] { screen_.set_middle(false); });
  }

  Result<std::optional<UiaElementInfo>> run() { return run_picker_loop(picker_); }
  std::optional<UiaElementInfo> pick() {
    auto r = run();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  bool called(const std::string& call) const {
    auto calls = screen_.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  Tree tree_;
  platform::SimSystemInfo processes_;
  Automation automation_{tree_, processes_};
  std::shared_ptr<platform::SimDesktop> desktop_ = std::make_shared<platform::SimDesktop>();
  platform::SimPickerScreen screen_{desktop_};
  std::shared_ptr<platform::TopLevelWindows> windows_ = platform::make_sim_top_level_windows(desktop_);
  VirtualClock clock_;
  bool builder_fails_ = false;
  std::vector<Id> built_;
  ElementRecordBuilder builder_ = [this](Automation& a, const platform::Element& e) -> Result<UiaElementInfo> {
    // Noted before the failure check, so built_ holds the elements that were attempted as well as
    // those that were read.
    built_.push_back(SimAccessibility::id_of(e));
    if (builder_fails_) return fail_text("cannot read it");
    auto r = element_basic_info(a, e);
    r.framework_id = "gtk";
    return r;
  };
  // Members are built in the order they are declared, so this one has to stay after the tree,
  // screen, windows, builder and clock that its initializer uses.
  Picker picker_{automation_, screen_, *windows_, builder_, clock_};
  Id window_ = 0, toolbar_ = 0, bold_ = 0, edit_ = 0, ok_ = 0, ghost_ = 0, unnamed_ = 0;
  platform::WindowId window_id_ = 0;
};

TEST_F(PickerSim, TheStartingClickPicksNothingUntilANewPress) {
  rest_at(520, 410);
  screen_.set_left(true);  // the click on the interface's button
  // With 50 ms steps this release takes effect at 200 ms, after the fourth sleep, which is why the
  // first four sleeps are compared below.
  clock_.at(170ms, [this] { screen_.set_left(false); });
  left_click(400ms, 520, 410);
  auto r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "OK");
  EXPECT_EQ(built_, std::vector<Id>{ok_});
  // It waited in 50 ms steps, and made its overlay only once the button was up.
  EXPECT_EQ(std::vector<ms>(clock_.sleeps().begin(), clock_.sleeps().begin() + 4), (std::vector<ms>(4, 50ms)));
  EXPECT_EQ(screen_.calls().at(1), "pointer");
  EXPECT_FALSE(screen_.overlay().exists);
  EXPECT_EQ(screen_.sessions(), 0);
  EXPECT_FALSE(screen_.middle_held());
}

TEST_F(PickerSim, EscapeEndsWithNothingAndTakesTheOverlayAway) {
  rest_at(520, 410);
  clock_.at(200ms, [this] {
    EXPECT_TRUE(screen_.overlay().visible);
    EXPECT_EQ(screen_.overlay().rect, (platform::OverlayRect{500, 400, 80, 40}));
    EXPECT_TRUE(screen_.middle_held());
    screen_.set_escape(true);
  });
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // Escape is a successful run with an empty optional, not an error.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(built_.empty());
  EXPECT_TRUE(called("overlay.destroy"));
  EXPECT_FALSE(screen_.overlay().exists);
  EXPECT_FALSE(screen_.middle_held());
  // A still pointer places the overlay once.
  auto calls = screen_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "overlay.place 500,400,80,40"), 1);
}

TEST_F(PickerSim, TitleBandAndBarsMeanTheWindow) {
  struct Case {
    std::int32_t x, y;
    std::string picked;
  };
  // The window's top is 100, so y 180 is 80 below it and still in the band, and 181 is out. The
  // tool bar starts at 250, well below, so its case does not depend on the band. Bold covers x 110
  // to 139, which puts 120 on the button and 500 on the bare bar.
  for (const auto& c : {Case{520, 150, "Editor"},   // on the header, within 80 pixels of the window's top
                        Case{520, 180, "Editor"},   // the band's last row
                        Case{520, 181, "Header"},
                        Case{520, 410, "OK"},
                        Case{500, 260, "Editor"},   // the tool bar itself
                        Case{120, 260, "Bold"}}) {  // a button on it
    SCOPED_TRACE(c.picked + " at " + std::to_string(c.y));
    built_.clear();
    rest_at(c.x, c.y);
    left_click(clock_.elapsed() + 100ms, c.x, c.y);
    auto r = pick();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.picked);
  }
}

TEST_F(PickerSim, AnEmptyRectangleHidesTheHighlightUntilTheNextElement) {
  rest_at(520, 410);
  // This is Ghost: found at the point, but read with a width of 0, so there is nothing to draw.
  clock_.at(100ms, [this] { screen_.move(650, 520); });
  clock_.at(200ms, [this] {
    EXPECT_FALSE(screen_.overlay().visible);
    screen_.move(300, 310);
  });
  clock_.at(300ms, [this] {
    EXPECT_TRUE(screen_.overlay().visible);
    EXPECT_EQ(screen_.overlay().rect, (platform::OverlayRect{150, 300, 300, 30}));
    screen_.set_escape(true);
  });
  ASSERT_TRUE(run());
  auto calls = screen_.calls();
  auto hide = std::find(calls.begin(), calls.end(), "overlay.hide");
  ASSERT_NE(hide, calls.end());
  // One hide for the whole stay on Ghost: later passes over the same element do not repeat it, and
  // the end of the run adds none.
  EXPECT_EQ(std::count(hide, calls.end(), "overlay.hide"), 1);
}

TEST_F(PickerSim, TextCursorFlag) {
  struct Case {
    std::string name;
    std::optional<std::string> at_press, after_release;  // cursor names
    std::int32_t drag;
    std::optional<bool> flag;
  };
  // A click is judged by the cursor it was made with: one that turns to text 70 ms after the
  // release comes too late. A drag waits longer before its record is read, so the same late change
  // counts. Where the cursor is not a text one the flag stays unset, not false.
  for (const auto& c : {Case{"I-beam click", "text", "text", 0, true},
                        Case{"xterm click", "xterm", "xterm", 0, true},
                        Case{"plain click", "default", "default", 0, std::nullopt},
                        Case{"drag ending on text", "default", "text", 40, true},
                        Case{"click, I-beam too late", "default", "text", 0, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    built_.clear();
    rest_at(200, 310);
    ms t = clock_.elapsed() + 100ms;
    clock_.at(t - 50ms, [&, this] { screen_.set_cursor(c.at_press); });
    clock_.at(t, [this] { screen_.set_left(true); });
    // The drag of 40 ends at x 240, still inside Search (150 to 449), so the element is the same
    // in all cases and only the flag can differ.
    clock_.at(t + 30ms, [&, this] { screen_.move(200 + c.drag, 310); screen_.set_left(false); });
    clock_.at(t + 100ms, [&, this] { screen_.set_cursor(c.after_release); });
    auto r = pick();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->is_text_cursor, c.flag);
  }
}

TEST_F(PickerSim, ALeftDragPicksTheElementUnderTheRelease) {
  rest_at(200, 310);  // Search
  clock_.at(100ms, [this] { screen_.set_left(true); });
  // OK covers 500 to 579 by 400 to 439, so the release is on it while the press was on Search;
  // built_ shows that Search was not even read.
  clock_.at(150ms, [this] { screen_.move(540, 415); });
  clock_.at(200ms, [this] { screen_.set_left(false); });
  auto r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "OK");
  EXPECT_EQ(built_, std::vector<Id>{ok_});
  // The overlay was hidden before the record was read, 140 ms after the release and 30 ms more.
  EXPECT_GE(clock_.elapsed(), 200ms + 140ms + 30ms);
}

TEST_F(PickerSim, FallbackRecordWhenTheElementCannotBeRead) {
  builder_fails_ = true;
  rest_at(520, 410);
  left_click(100ms, 520, 410);
  auto r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r).dump(),
            R"({"name":"Editor","class_name":"EditorWindow","control_type":"Window","automation_id":"",)"
            R"("bounding_rectangle":[96.0,80.0,808.0,624.0],"process_id":4242,"process_name":"editor",)"
            R"("window_title":"Editor","framework_id":"Win32Fallback"})");

  // A blank title and a process that cannot be read.
  desktop_->remove_window(window_id_);
  platform::TopLevelWindow w;
  // The window list still gives the process id, but 777 has no image path, so the name is left
  // out. The old window was removed first, as both cover the click.
  w.title = " \t";
  w.pid = 777;
  w.x = 96, w.y = 80, w.width = 808, w.height = 624;
  w.visible = true;
  desktop_->add_window(w);
  left_click(clock_.elapsed() + 100ms, 520, 410);
  r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "受限窗口");
  EXPECT_FALSE(r->window_title);
  EXPECT_FALSE(r->process_name);
  EXPECT_EQ(r->process_id, 777u);

  // Nothing there at all: no element, no window.
  builder_fails_ = false;
  // The tree's window ends at x 899 and the desktop's ended at 903, so 1500,900 misses both. The
  // builder works again here, which leaves the empty point as the cause of the empty result.
  rest_at(1500, 900);
  left_click(clock_.elapsed() + 100ms, 1500, 900);
  auto none = run();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(PickerSim, TheFallbackCompletesARecord) {
  UiaElementInfo record;
  record.name = " ";
  record.class_name = "Mine";
  record.process_name = "kept";
  UiaElementInfo fallback;
  fallback.name = "Editor";
  fallback.class_name = "EditorWindow";
  fallback.control_type = "Window";
  fallback.bounding_rectangle = std::array<double, 4>{1, 2, 3, 4};
  fallback.process_id = 9;
  fallback.process_name = "editor";
  fallback.process_path = "/usr/bin/editor";
  fallback.window_title = "Editor";
  fallback.framework_id = "Win32Fallback";
  fill_missing_fields(record, fallback);
  // Set values win, so class and process name stay, while the name of one blank counts as missing.
  // The empty control_type stays empty and no framework_id appears, though the fallback has both:
  // a completed record does not pass for a window or a fallback.
  EXPECT_EQ(to_json(record).dump(),
            R"({"name":"Editor","class_name":"Mine","control_type":"","automation_id":"",)"
            R"("bounding_rectangle":[1.0,2.0,3.0,4.0],"process_id":9,"process_name":"kept","window_title":"Editor"})");

  // In a pick: the unnamed image gets the window's name, its rectangle stays its own.
  rest_at(160, 610);
  left_click(100ms, 160, 610);
  auto r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Editor");
  EXPECT_EQ(r->bounding_rectangle, (std::array<double, 4>{150, 600, 40, 40}));
  EXPECT_EQ(r->process_id, 4242u);
  EXPECT_EQ(r->framework_id, "gtk");
}

TEST_F(PickerSim, MiddleClickAsksForTheElementsRegion) {
  rest_at(520, 410);
  middle_drag(100ms, 520, 410, 523, 412);  // moves less than 8 pixels
  auto r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "OK");
  EXPECT_EQ(r->ocr_capture_requested, true);
  EXPECT_EQ(r->ocr_capture_source, "middle_click_element");
  EXPECT_EQ(r->ocr_capture_region, (std::array<std::int32_t, 4>{500, 400, 80, 40}));
  EXPECT_FALSE(r->is_text_cursor);
  // The switch to taking input happens even on a run whose pointer never moved 8 pixels, so it
  // does not wait for a real drag.
  EXPECT_TRUE(called("overlay.input 1"));
}

TEST_F(PickerSim, MiddleDragAsksForTheRegionEitherWay) {
  for (bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "up and left" : "down and right");
    built_.clear();
    rest_at(200, 200);
    ms t = clock_.elapsed() + 100ms;
    // Either way the region is given by its upper left corner and a positive size: x 440, y 380,
    // width 640 - 440 = 200, height 480 - 380 = 100.
    if (backwards) middle_drag(t, 640, 480, 440, 380);
    else middle_drag(t, 440, 380, 640, 480);
    clock_.at(t + 120ms, [this] {
      // While dragging the overlay shows the region and takes the pointer.
      EXPECT_TRUE(screen_.overlay().takes_input);
      EXPECT_EQ(screen_.overlay().rect, (platform::OverlayRect{440, 380, 200, 100}));
    });
    auto r = pick();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ocr_capture_source, "middle_drag_region");
    EXPECT_EQ(r->ocr_capture_region, (std::array<std::int32_t, 4>{440, 380, 200, 100}));
    EXPECT_EQ(built_, std::vector<Id>{ok_});  // the element at the centre, 540,430
    // OK lies under neither end of the drag, so the pick goes neither by the press nor by the
    // release.
    EXPECT_EQ(r->name, "OK");
  }
  EXPECT_FALSE(screen_.overlay().exists);
}

TEST_F(PickerSim, MiddleEdgeCases) {
  // 200 by 5 is a click: on the window's bare area the window is the element.
  rest_at(300, 450);
  // Both sides have to be large enough for a region: the width of 200 does not make up for a
  // height of 5.
  middle_drag(100ms, 300, 450, 500, 455);
  auto r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ocr_capture_source, "middle_click_element");
  EXPECT_EQ(r->ocr_capture_region, (std::array<std::int32_t, 4>{100, 100, 800, 600}));

  // No element hovered: nothing, even over a window.
  tree_.sim.set_failure("element_at", "no answer");
  rest_at(300, 450);
  // A move of 2 by 1 is a click. Without an element it has no rectangle to ask for, so the window
  // under the pointer does not help.
  middle_drag(clock_.elapsed() + 100ms, 300, 450, 302, 451);
  auto none = run();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A drag whose element cannot be found or read: the window's record carries the request.
  middle_drag(clock_.elapsed() + 100ms, 300, 450, 340, 490);
  // element_at still fails, but a drag brings its own region, 340 - 300 = 40 by 490 - 450 = 40, so
  // the window's record is enough to carry it.
  r = pick();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->framework_id, "Win32Fallback");
  EXPECT_EQ(r->ocr_capture_source, "middle_drag_region");
  EXPECT_EQ(r->ocr_capture_region, (std::array<std::int32_t, 4>{300, 450, 40, 40}));
}

TEST_F(PickerSim, ThePulseRunsInPassesAndStandsStillWhileAButtonIsHeld) {
  rest_at(520, 410);
  // A second of holding would be worth about 33 steps at 30 ms each, more than the upper bound
  // below leaves room for.
  clock_.at(3000ms, [this] { screen_.set_left(true); });
  clock_.at(4000ms, [this] { screen_.set_left(false); });
  ASSERT_TRUE(pick());
  auto a = screen_.alphas();
  ASSERT_GE(a.size(), 30u);
  // The opacity goes from 60 down to 12 and back in steps of 4, and the value at each turn appears
  // once. With the start of the next descent that makes 28 values, which is why at least 30 are
  // required above.
  std::vector<std::uint8_t> cycle = {60};
  for (int v = 56; v >= 12; v -= 4) cycle.push_back(static_cast<std::uint8_t>(v));
  for (int v = 16; v <= 60; v += 4) cycle.push_back(static_cast<std::uint8_t>(v));
  for (int v = 56; v >= 48; v -= 4) cycle.push_back(static_cast<std::uint8_t>(v));
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + static_cast<long>(cycle.size())), cycle);
  // One step per 30 ms pass until the press at 3 s (two passes a turn take no step), none after.
  EXPECT_LE(a.size(), 3000u / 30 + 1);
  EXPECT_GE(a.size(), 3000u / 30 - 10);
}

TEST_F(PickerSim, FailuresOfTheStart) {
  screen_.set_failure("open", "the element picker needs an X11 display: no DISPLAY");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the element picker needs an X11 display: no DISPLAY");
  screen_.clear_failures();

  tree_.sim.set_failure("root", "no bus");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create IUIAutomation instance: no bus (0x80004005)");
  // The tree is tried before the overlay, so a missing bus leaves no window behind.
  EXPECT_FALSE(called("overlay.create"));
  tree_.sim.clear_failures();

  screen_.set_failure("overlay.create", "BadAlloc");
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "BadAlloc");
  screen_.clear_failures();

  // Another program holding the middle button does not stop the picker.
  screen_.set_failure("hold_middle", "held");
  rest_at(520, 410);
  left_click(100ms + clock_.elapsed(), 520, 410);
  EXPECT_TRUE(pick());
  // Checked after three failed starts and one good run, so a session left open on one of those
  // ways out would show.
  EXPECT_EQ(screen_.sessions(), 0);
}

TEST_F(PickerSim, AScreenThatStopsAnsweringEndsTheRun) {
  rest_at(520, 410);
  clock_.at(500ms, [this] { screen_.set_failure("pointer", "the display connection broke"); });
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the display connection broke");
  // Far below the 60 s at which sleep() returns false, so it was the failure that ended the run
  // and not the clock.
  EXPECT_LT(clock_.elapsed(), 3000ms);
  EXPECT_FALSE(screen_.overlay().exists);
}

TEST_F(PickerSim, CommandAnswersJsonRefusesASecondStartAndReportsAFailedTask) {
  rest_at(520, 410);
  std::optional<Result<OrderedJson>> second;
  // This start comes from inside the first run's sleep, on the same thread. It has to be refused
  // at once: waiting for the first run to finish would block that very run.
  clock_.at(100ms, [this, &second] { second = cmd_picker_enter_mode(picker_); });
  clock_.at(200ms, [this] { screen_.set_escape(true); });
  auto r = cmd_picker_enter_mode(picker_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), kPickerBusyText);

  // After the run, a new start is taken; a body that throws is a failed task, and the next works.
  screen_.set_escape(false);
  builder_ = [](Automation&, const platform::Element&) -> Result<UiaElementInfo> { throw std::runtime_error("boom"); };
  picker_.parse_element_info = builder_;
  left_click(clock_.elapsed() + 100ms, 520, 410);
  r = cmd_picker_enter_mode(picker_);
  ASSERT_FALSE(r);
  // The caller gets the fixed text; the exception's own message does not reach it.
  EXPECT_EQ(r.error(), kPickerTaskFailedText);
  EXPECT_FALSE(screen_.overlay().exists);

  picker_.parse_element_info = [](Automation& a, const platform::Element& e) -> Result<UiaElementInfo> {
    return element_basic_info(a, e);
  };
  left_click(clock_.elapsed() + 100ms, 520, 410);
  // Succeeds only if the run that threw also gave up its busy mark.
  r = cmd_picker_enter_mode(picker_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "OK");
  // Searching backwards from position 0 is a test for the beginning of the text, and it fixes the
  // order of the keys, name first.
  EXPECT_EQ(r->dump().rfind(R"({"name":"OK","class_name":)", 0), 0u);
}

}  // namespace
}  // namespace orbitane::uia
