// The UI Automation commands through the real bridge of the assembled application, on the sim
// desktop's accessibility tree: argument checks, the commands' texts, and a burst of callers.
#include <gtest/gtest.h>

#include <thread>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "platform/sim/accessibility.hpp"

namespace orbitane::app {
namespace {

using platform::SimAccessibility;
namespace ct = platform::control_type;

// Exercises the accessibility commands on a small simulated tree: one window holding a button and
// an edit field. Bad arguments must be turned away before the tree is touched, good calls must
// give exact texts and key order, and concurrent callers must all get a usable answer. Most tests
// reach the window by a lower-case part of its title, so they also depend on matching that ignores
// case.
class WiredUia : public AssembledAppTest {
 protected:
  void SetUp() override {
    AssembledAppTest::SetUp();
    tree_ = &dynamic_cast<SimAccessibility&>(*run_->app().state<platform::Platform>()->accessibility);
    platform::SimElement w;
    // Quotes and a non-ASCII letter in the title show up in the expected texts below, where the
    // quotes must be escaped and the letter kept as it is.
    w.info = {.name = "Form \"Ü\"", .control_type = ct::window};
    window_ = tree_->add(SimAccessibility::kDesktop, w);
    platform::SimElement b;
    b.info = {.name = "OK", .automation_id = "ok", .control_type = ct::button, .rect = platform::ElementRect{5, 6, 70, 20}};
    // The invoke test relies on this action to get true.
    b.actions = {"click"};
    tree_->add(window_, b);
    platform::SimElement edit;
    // The field has no name, id or rectangle. It is left out of the tree and outline answers but
    // still counts as a node, and its value supplies the browser address.
    edit.info = {.control_type = ct::edit};
    edit.value = "example.org";
    tree_->add(window_, edit);
  }
  SimAccessibility* tree_ = nullptr;
  SimAccessibility::NodeId window_ = 0;
};

TEST_F(WiredUia, ArgumentsAreCheckedBeforeTheBody) {
  // Searches the whole serialized answer rather than only its beginning, since dump() puts a quote
  // before an error string.
  auto starts = [&](const std::string& cmd, const Json& args, const std::string& prefix) {
    std::string got = call(cmd, args).dump();
    EXPECT_NE(got.find(prefix), std::string::npos) << cmd << " " << args << " -> " << got;
  };
  starts("cmd_uia_get_window_tree", Json::object(), "command cmd_uia_get_window_tree missing required key windowTitle");
  starts("cmd_uia_get_window_tree", {{"windowTitle", 3}}, "invalid args `windowTitle`");
  starts("cmd_uia_get_window_outline", {{"windowTitle", "form"}, {"maxDepth", "2"}}, "invalid args `maxDepth`");
  // One more than the largest signed 32-bit value, 2147483647, so it must be rejected rather than
  // wrapped to a negative depth.
  starts("cmd_uia_get_window_outline", {{"windowTitle", "form"}, {"maxDepth", 2147483648LL}}, "invalid args `maxDepth`");
  starts("cmd_uia_get_window_outline", {{"windowTitle", "form"}, {"maxDepth", 1.5}}, "invalid args `maxDepth`");
  starts("cmd_uia_invoke_element", {{"automationId", nullptr}}, "invalid args `automationId`");
  starts("cmd_get_browser_url", {{"windowTitle", "form"}, {"processName", 7}}, "invalid args `processName`");
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
  // would end after "o".
  std::string nul = call("cmd_uia_invoke_element", {{"automationId", std::string("o\0k", 3)}}).dump();
  EXPECT_NE(nul.find("invalid args `automationId`"), std::string::npos) << nul;
  auto calls = tree_->calls();
  // An empty call list shows that no rejected command reached the tree. The message after << is
  // evaluated only on failure, when front() exists.
  EXPECT_TRUE(calls.empty()) << calls.front();
}

TEST_F(WiredUia, AnswersInRecordOrderAndTheCommandsTexts) {
  EXPECT_EQ(wire("cmd_uia_get_window_tree", {{"windowTitle", "form"}}),
            R"([{"name":"OK","class_name":"","control_type":"Button","automation_id":"ok","bounding_rectangle":[5.0,6.0,70.0,20.0]}])");
  EXPECT_EQ(wire("cmd_uia_get_window_outline", {{"windowTitle", "FORM"}, {"maxDepth", nullptr}}),
            R"({"name":"Form \"Ü\"","control_type":"Window","children":[{"name":"OK","control_type":"Button","automation_id":"ok","bounding_rectangle":[5.0,6.0,70.0,20.0]}]})");
  // At depth 0 the children are replaced by a count. It is 2 because it includes the edit field,
  // which the full outline above omits.
  EXPECT_EQ(wire("cmd_uia_get_window_outline", {{"windowTitle", "form"}, {"maxDepth", 0}}),
            R"({"name":"Form \"Ü\"","control_type":"Window","descendant_count":2})");
  EXPECT_EQ(call("cmd_uia_invoke_element", {{"automationId", "ok"}}), true);
  EXPECT_EQ(call("cmd_uia_invoke_element", {{"automationId", "missing"}}), "error: 找不到 AutomationID: missing");
  // The error lists the visible windows, so a caller can correct the title.
  EXPECT_EQ(call("cmd_uia_get_window_tree", {{"windowTitle", "nothing"}}),
            "error: 未找到标题或进程名包含 'nothing' 的窗口。当前可见窗口: [Form \"Ü\"]");
  EXPECT_EQ(call("cmd_get_browser_url", {{"windowTitle", "form"}}), "https://example.org");
  // An unknown window gives null here, unlike the tree command, which gives an error.
  EXPECT_EQ(call("cmd_get_browser_url", {{"windowTitle", "nothing"}, {"processName", nullptr}}), nullptr);
  // Window, button and edit field make three entries; the dump leaves none of them out.
  EXPECT_EQ(call("cmd_uia_dump_desktop", Json::object()).size(), 3u);
}

TEST_F(WiredUia, BurstOfCallersThroughTheDispatch) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while threads run. Odd callers
    // dump the desktop and even ones read the window tree, eight of each.
    threads.emplace_back([&, i] {
      Json r = i % 2 ? call("cmd_uia_dump_desktop", Json::object()) : call("cmd_uia_get_window_tree", {{"windowTitle", "form"}});
      // Errors arrive as strings, so the array test keeps them out of the count.
      if (r.is_array() && !r.empty()) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16);
}

}  // namespace
}  // namespace orbitane::app
