// The element picker on a real desktop (Xvfb, openbox, the accessibility bus) over the GTK
// fixture, driven by XTEST as a person would: hover, click, hold, Escape, middle drag.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <future>
#include <thread>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/picker_screen.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/atspi_session.hpp"
#include "support/uia_fixture.hpp"
#include "uia/context_record.hpp"
#include "uia/picker.hpp"

namespace orbitane::uia {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using platform::MouseButton;
using test::UiaFixture;

// The overlay windows of the display: mapped ones with their geometry.
struct OverlaySeen {
  bool exists = false;
  bool mapped = false;
  // Filled in only for a mapped overlay; a hidden one leaves them at 0.
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Each call opens a connection of its own and asks the X server, so the answer does not rest on
// what the picker believes it has drawn. Only direct children of the root are looked at; a window
// that the window manager has put in a frame would not be found.
OverlaySeen find_overlay(const std::string& display) {
  OverlaySeen seen;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  const xcb_window_t* kids = tree ? xcb_query_tree_children(tree) : nullptr;
  for (int i = 0; tree && i < xcb_query_tree_children_length(tree); ++i) {
    // The request is for 64 units of 32 bits, 256 bytes. WM_CLASS holds two strings divided by a
    // zero byte, so the length comes from the reply and only the beginning is compared.
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    bool ours = p && std::string_view(static_cast<const char*>(xcb_get_property_value(p)),
                                      static_cast<std::size_t>(xcb_get_property_value_length(p)))
                         .starts_with(platform::kPickerOverlayClass);
    std::free(p);
    if (!ours) continue;
    seen.exists = true;
    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
    // Either reply may be null if the window goes away between the calls; it then counts as
    // existing but not mapped.
    if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE) seen = {true, true, g->x, g->y, g->width, g->height};
    std::free(a);
    std::free(g);
  }
  std::free(tree);
  xcb_disconnect(c);
  return seen;
}

class PickerDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::shared_atspi_session();
    ASSERT_TRUE(s) << s.error();
    session_ = *s;
    auto display = platform::x11_display({session_->display()});
    windows_ = platform::make_linux_top_level_windows(display);
    tree_ = platform::make_linux_accessibility(windows_);
    processes_ = platform::make_linux_system_info();
    screen_ = platform::make_linux_picker_screen(display);
    input_ = platform::make_linux_input(display);
    automation_ = std::make_unique<Automation>(Automation{*tree_, *processes_});
    // Labels first, so that the buttons and the entry lie below the window's title band.
    auto f = UiaFixture::start(*session_, {.title = "Picker Fixture", .scenes = {"labels=150", "buttons", "entry=hello"}});
    ASSERT_TRUE(f) << f.error();
    fixture_ = std::move(*f);
    auto frame = fixture_->wait_visible(*tree_);
    ASSERT_TRUE(frame) << frame.error();
    frame_ = *tree_->describe(*frame, platform::element_field::rect)->rect;
    ok_ = rect_of("ok-button");
    entry_ = rect_of("url-entry");
    ASSERT_GT(ok_.y, frame_.y + 80) << "the button lies in the window's title band";
  }
  void TearDown() override {
    // The session is shared by the tests, so a button or key still held would reach the next one.
    // The releases go out even when nothing is down.
    send({InputEvent::button_up(MouseButton::left), InputEvent::button_up(MouseButton::middle),
          InputEvent::key_up(platform::Key::of(platform::NamedKey::escape))});
    // result() uses up the future, so it is still valid only if a test stopped before that call or
    // timed out in it.
    if (running_.valid()) {  // a run the test left: Escape ends it
      press_escape();
      running_.wait_for(5s);
    }
  }

  platform::ElementRect rect_of(const std::string& id) {
    auto frame = fixture_->wait_visible(*tree_);
    auto found = tree_->find_all(*frame, platform::Scope::descendants, {.automation_id = id}, 1);
    EXPECT_TRUE(found && !found->empty()) << id;
    if (!found || found->empty()) return {};
    return *tree_->describe(found->front(), platform::element_field::rect)->rect;
  }
  static std::int32_t cx(const platform::ElementRect& r) { return r.x + r.width / 2; }
  static std::int32_t cy(const platform::ElementRect& r) { return r.y + r.height / 2; }

  void send(std::vector<InputEvent> events) {
    // The ASSERT leaves only send(); the calling test runs on with the failure noted.
    auto r = input_->send(events);
    ASSERT_TRUE(r) << r.error();
  }
  void move(std::int32_t x, std::int32_t y) { send({InputEvent::move(x, y)}); }
  // A click as a person makes it: held long enough for the picker's polls to see it.
  void click(MouseButton b) {
    send({InputEvent::button_down(b)});
    std::this_thread::sleep_for(120ms);
    send({InputEvent::button_up(b)});
  }
  void press_escape() {
    // Held for 120 ms as a click is, since a shorter tap could fall between two polls.
    send({InputEvent::key_down(platform::Key::of(platform::NamedKey::escape))});
    std::this_thread::sleep_for(120ms);
    send({InputEvent::key_up(platform::Key::of(platform::NamedKey::escape))});
  }

  // Starts the picker on a thread of its own, as the command's long job does.
  void start() {
    // The clock and the Picker live on the thread's own stack for the whole run, but they are made
    // from the fixture's members, which must stay in place until the run is over.
    running_ = std::async(std::launch::async, [this] {
      SteadyPickerClock clock(cancel_);
      Picker p{*automation_, *screen_, *windows_,
               [](Automation& a, const platform::Element& e) -> Result<UiaElementInfo> { return parse_element_info(a, e); },
               clock};
      return cmd_picker_enter_mode(p);
    });
  }
  Result<OrderedJson> result() {
    // The limit turns a picker that hangs into a failed test. On a timeout the future stays valid,
    // which lets TearDown press Escape. After get() it is empty, so call this once for each
    // start().
    if (running_.wait_for(15s) != std::future_status::ready) return fail_text("the picker did not end");
    return running_.get();
  }
  // The condition is asked once more after the deadline, so a change during the last pause still
  // counts.
  template <class Pred>
  bool eventually(Pred&& pred, std::chrono::milliseconds timeout = 5s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  bool overlay_on(const platform::ElementRect& r) {
    auto o = find_overlay(session_->display());
    return o.mapped && o.x == r.x && o.y == r.y && o.width == r.width && o.height == r.height;
  }

  test::DesktopSession* session_ = nullptr;
  std::shared_ptr<platform::TopLevelWindows> windows_;
  std::shared_ptr<platform::Accessibility> tree_;
  std::shared_ptr<platform::SystemInfo> processes_;
  std::shared_ptr<platform::PickerScreen> screen_;
  std::shared_ptr<platform::Input> input_;
  std::unique_ptr<Automation> automation_;
  std::unique_ptr<UiaFixture> fixture_;
  platform::ElementRect frame_, ok_, entry_;
  CancelToken cancel_;
  // Declared last and so destroyed first: a future from std::async waits in its destructor for the
  // thread, which still uses the screen, tree and windows above.
  std::future<Result<OrderedJson>> running_;
};

TEST_F(PickerDesktop, HoverMarksTheButtonAndAClickPicksItsRecord) {
  move(cx(ok_), cy(ok_));
  start();
  // The click waits until the highlight is on the button, or it could come before the picker has
  // looked for the first time.
  EXPECT_TRUE(eventually([&] { return overlay_on(ok_); })) << "overlay at " << find_overlay(session_->display()).x;
  click(MouseButton::left);
  auto r = result();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "OK");
  EXPECT_EQ((*r)["control_type"], "Button");
  EXPECT_EQ((*r)["automation_id"], "ok-button");
  EXPECT_EQ((*r)["process_name"], "orbitane_uia_fixture");
  EXPECT_EQ((*r)["process_id"], fixture_->pid());
  EXPECT_EQ((*r)["framework_id"], "gtk");
  EXPECT_EQ((*r)["window_title"], "Picker Fixture");
  EXPECT_FALSE(r->contains("is_text_cursor"));
  // The click went on to the program too: the picker takes nothing away from it.
  EXPECT_TRUE(fixture_->wait_for_line("clicked ok-button"));
  EXPECT_FALSE(find_overlay(session_->display()).exists);
}

TEST_F(PickerDesktop, TheHeldStartingButtonPicksNothingUntilANewPress) {
  move(cx(ok_), cy(ok_));
  send({InputEvent::button_down(MouseButton::left)});
  start();
  std::this_thread::sleep_for(300ms);
  send({InputEvent::button_up(MouseButton::left)});
  // Half a second after the release the run has to be still going; a timeout is the wanted outcome
  // here.
  EXPECT_EQ(running_.wait_for(500ms), std::future_status::timeout) << "the starting click was taken as a pick";
  // Going to another element makes the answer tell the presses apart: ok-button would mean the
  // starting one.
  move(cx(entry_), cy(entry_));
  click(MouseButton::left);
  auto r = result();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["automation_id"], "url-entry");
  // The entry shows the text cursor.
  EXPECT_EQ((*r)["is_text_cursor"], true);
}

TEST_F(PickerDesktop, EscapeGivesNullAndTakesTheOverlayAway) {
  move(cx(ok_), cy(ok_));
  start();
  // Escape sent before the overlay is up might be over before the loop first looks at the key.
  ASSERT_TRUE(eventually([&] { return find_overlay(session_->display()).mapped; }));
  press_escape();
  auto r = result();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(find_overlay(session_->display()).exists);
}

TEST_F(PickerDesktop, MiddleDragAsksForItsRegionAndAMiddleClickOnTheBareRootForNothing) {
  std::int32_t x0 = frame_.x + 300, y0 = frame_.y + 40;
  move(x0, y0);
  start();
  ASSERT_TRUE(eventually([&] { return find_overlay(session_->display()).mapped; }));
  send({InputEvent::button_down(MouseButton::middle)});
  // The pauses give the loop time to see each point with the button down; sent at once, the moves
  // would run together.
  std::this_thread::sleep_for(60ms);
  move(x0 + 100, y0 + 50);
  std::this_thread::sleep_for(60ms);
  move(x0 + 200, y0 + 100);
  // Waiting for the full region, 200 by 100 from x0,y0, makes sure that the last point was seen
  // before the release.
  EXPECT_TRUE(eventually([&] { return overlay_on({x0, y0, 200, 100}); }));
  send({InputEvent::button_up(MouseButton::middle)});
  auto r = result();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ocr_capture_requested"], true);
  EXPECT_EQ((*r)["ocr_capture_source"], "middle_drag_region");
  EXPECT_EQ((*r)["ocr_capture_region"], OrderedJson::array({x0, y0, 200, 100}));
  EXPECT_EQ((*r)["process_name"], "orbitane_uia_fixture");

  // Beside every window: no element, nothing.
  std::int32_t bare_x = static_cast<std::int32_t>(session_->screen_width()) - 20;
  std::int32_t bare_y = static_cast<std::int32_t>(session_->screen_height()) - 20;
  // Being to the right of the frame is enough to miss it, whatever its height.
  ASSERT_GT(bare_x, frame_.x + frame_.width);
  move(bare_x, bare_y);
  start();
  // Over the bare root there is no highlight to wait for, so a fixed pause lets the loop get past
  // its start.
  std::this_thread::sleep_for(200ms);
  click(MouseButton::middle);
  r = result();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
}

}  // namespace
}  // namespace orbitane::uia
