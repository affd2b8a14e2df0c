// The picker command through the real bridge of the assembled application, on the sim screen and
// accessibility tree: its record, one run at a time for a burst of callers, and a quit that ends
// a run waiting on the user.
#include <gtest/gtest.h>

#include <thread>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/picker_screen.hpp"

namespace orbitane::app {
namespace {

using namespace std::chrono_literals;
using platform::SimAccessibility;
namespace ct = platform::control_type;

// Runs the picker command on a thread of its own, because the call blocks until the user clicks or
// the application ends. The fixture builds a window with one button, puts the cursor over the
// button and keeps the platform alive, so the screen can be examined after shutdown. Tests wait
// for an open session before they act, then either click or destroy the application.
class WiredPicker : public AssembledAppTest {
 protected:
  void SetUp() override {
    AssembledAppTest::SetUp();
    platform_ = run_->app().state<platform::Platform>();
    auto& tree = dynamic_cast<SimAccessibility&>(*platform_->accessibility);
    screen_ = &dynamic_cast<platform::SimPickerScreen&>(*platform_->picker_screen);
    platform::SimElement w;
    w.info = {.name = "Form", .control_type = ct::window, .rect = platform::ElementRect{0, 0, 400, 300}};
    auto window = tree.add(SimAccessibility::kDesktop, w);
    platform::SimElement b;
    b.info = {.name = "OK", .automation_id = "ok", .control_type = ct::button, .rect = platform::ElementRect{20, 150, 70, 20}};
    tree.add(window, b);
    // The button covers x 20 to 90 and y 150 to 170, so the point (30, 160) lies inside it and it
    // is the element to be picked.
    screen_->move(30, 160);
  }
  // Polls every 5 ms for at most 5 seconds and returns false on timeout, so a run that never
  // starts fails the test instead of hanging it.
  bool wait_for_sessions(int n) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (screen_->sessions() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::shared_ptr<platform::Platform> platform_;  // kept beyond the application's end
  // Points into the object held by platform_, so it stays valid after run_ is reset.
  platform::SimPickerScreen* screen_ = nullptr;
};

TEST_F(WiredPicker, OneRunAtATimeAndThePickedRecord) {
  std::string first;
  std::thread picker([&] { first = wire("cmd_picker_enter_mode", Json::object()); });
  // The first run must hold the screen before the burst starts; otherwise one of the eight callers
  // could win.
  ASSERT_TRUE(wait_for_sessions(1));
  std::vector<std::thread> burst;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    burst.emplace_back([&] {
      if (call("cmd_picker_enter_mode", Json::object()) == "error: 元素拾取已在进行中") ++refused;
    });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(screen_->sessions(), 1);
  screen_->set_left(true);
  std::this_thread::sleep_for(100ms);
  screen_->set_left(false);
  // Joining comes before reading first, which the picker thread writes without a lock.
  picker.join();
  // Raw text pins the key order and the number format. The window title is taken from the
  // enclosing window, not from the button.
  EXPECT_EQ(first, R"({"name":"OK","class_name":"","control_type":"Button","automation_id":"ok",)"
                   R"("bounding_rectangle":[20.0,150.0,70.0,20.0],"is_enabled":false,"process_id":0,"window_title":"Form"})");
  EXPECT_EQ(screen_->sessions(), 0);
  EXPECT_FALSE(screen_->overlay().exists);
}

TEST_F(WiredPicker, AQuitEndsARunWaitingOnTheUser) {
  std::thread picker([&] { wire("cmd_picker_enter_mode", Json::object()); });
  ASSERT_TRUE(wait_for_sessions(1));
  auto start = std::chrono::steady_clock::now();
  // Destroys the application while the call is still waiting; no click is ever sent, so only
  // shutdown can end the run.
  run_.reset();
  picker.join();
  // The clock started before the reset, so the limit covers both the shutdown and the return of
  // the blocked call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(screen_->sessions(), 0);
}

}  // namespace
}  // namespace orbitane::app
