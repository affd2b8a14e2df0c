// The commands on a scripted desktop: searches, caps, depths and texts, and the failures a real
// desktop cannot be made to produce.
#include <gtest/gtest.h>

#include "platform/sim/accessibility.hpp"
#include "platform/sim/system_info.hpp"
#include "support/stdout_capture.hpp"
#include "uia/browser_url.hpp"
#include "uia/commands.hpp"

namespace orbitane::uia {
namespace {

using platform::SimAccessibility;
using platform::SimElement;
namespace ct = platform::control_type;
using Id = SimAccessibility::NodeId;

// `id` is the automation id that the commands search for; the node id used for parents and
// failures comes from add(). The fixed rectangle gives each element a place and size to report.
SimElement el(std::string name, std::int32_t type, std::string id = {}, std::uint32_t pid = 0) {
  SimElement e;
  e.info.name = std::move(name);
  e.info.control_type = type;
  e.info.automation_id = std::move(id);
  e.info.process_id = pid;
  e.info.rect = platform::ElementRect{0, 0, 10, 10};
  return e;
}

// a_ is built from tree_ and processes_ and must stay declared after them, since members are
// initialised in that order. Changes a test makes to either later on are seen by the commands.
class UiaSim : public ::testing::Test {
 protected:
  // Top-level windows stand in the order they were added, and several tests depend on which one
  // comes first.
  Id window(std::string name, std::uint32_t pid = 0, std::int32_t type = ct::window) {
    return tree_.add(SimAccessibility::kDesktop, el(std::move(name), type, {}, pid));
  }
  Id add(Id parent, SimElement e) { return tree_.add(parent, std::move(e)); }
  bool has_line(const test::StdoutCapture& out, std::string_view line) {
    for (const auto& l : out.lines()) {
      if (l == line) return true;
    }
    return false;
  }

  SimAccessibility tree_;
  platform::SimSystemInfo processes_;
  Automation a_{tree_, processes_};
};

TEST_F(UiaSim, WindowSearchExactBeatsEarlierContainsThenProcessNames) {
  window("Notepad");
  Id note = window("note");
  add(note, el("in note", ct::button));
  // Gives the name of the first element inside the window that was chosen, so the child's name
  // tells which window won. "Notepad" comes first and contains "note", but the exact title has to
  // beat it.
  auto names = [&](const std::string& title) {
    auto r = cmd_uia_get_window_tree(a_, title);
    return r ? (*r)[0]["name"].get<std::string>() : r.error();
  };
  EXPECT_EQ(names("note"), "in note");
  Id np = tree_.add(SimAccessibility::kDesktop, el("Other", ct::pane, {}, 42));
  add(np, el("in pane", ct::button));
  // No title matches "chrome browser", so the process name decides. It is compared without its
  // ending: the search text contains "chrome" but not "chrome.exe".
  processes_.set_image_path(42, "/opt/chrome/chrome.exe");
  EXPECT_EQ(names("chrome browser"), "in pane");  // the search text contains the image name
  processes_.set_image_path(42, "/usr/lib/chromium/chromium");
  EXPECT_EQ(names("chrom"), "in pane");  // the image name contains the search text
}

TEST_F(UiaSim, TreeExaminesTwoHundredAndKeepsTheMeaningful) {
  Id w = window("Big");
  add(w, el("", ct::edit));    // unnamed edit: dropped
  add(w, el("", ct::button));  // unnamed button: kept
  add(w, el("", ct::text, "has-id"));
  // Together with the three above this makes 1000 elements. The first 200 are examined and the
  // unnamed edit among them is dropped, which leaves 199.
  for (int i = 0; i < 997; ++i) add(w, el("Label " + std::to_string(i), ct::text));
  test::StdoutCapture out;
  auto r = cmd_uia_get_window_tree(a_, "big");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 199u);
  EXPECT_EQ((*r)[0]["control_type"], "Button");
  EXPECT_EQ((*r)[1]["automation_id"], "has-id");
  EXPECT_TRUE(has_line(out, "[UIA] 窗口 'big' 内共 1000 个子元素"));
  EXPECT_TRUE(has_line(out, "[UIA] 返回 199 个有意义的元素（过滤前: 1000）"));
}

TEST_F(UiaSim, TreeWithoutWindowListsTheVisibleOnes) {
  window("Editor", 5);
  window("Panel", 0, ct::pane);
  window("", 0);
  window("Menu", 0, ct::menu);
  processes_.set_image_path(5, "/usr/bin/gedit");
  auto r = cmd_uia_get_window_tree(a_, "zzz");
  ASSERT_FALSE(r);
  // Editor is listed with its process name and Panel, which has process id 0, without one. The
  // window with no title and the menu are left out.
  EXPECT_EQ(r.error(), "未找到标题或进程名包含 'zzz' 的窗口。当前可见窗口: [Editor (gedit), Panel]");
  // The outline reports the same failure without the list of windows.
  EXPECT_EQ(cmd_uia_get_window_outline(a_, "zzz", std::nullopt).error(), "未找到标题或进程名包含 'zzz' 的窗口");
}

TEST_F(UiaSim, OutlineDepthsAndThirtyChildren) {
  Id w = window("Form");
  Id group = add(w, el("", ct::group));
  Id inner = add(group, el("Inner", ct::pane));
  Id deep = add(inner, el("Deep", ct::button));
  add(deep, el("deeper", ct::text));
  add(deep, el("deepest", ct::text));
  add(w, el("", ct::text));  // unnamed text: left out with its subtree
  for (int i = 0; i < 40; ++i) add(w, el("B" + std::to_string(i), ct::button));
  auto outline = [&](std::optional<std::int32_t> d) { return cmd_uia_get_window_outline(a_, "form", d); };
  auto zero = outline(0);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_FALSE(zero->contains("children"));
  // The group and the four elements below it, the unnamed text and the 40 buttons: 5 + 1 + 40 =
  // 46. The count therefore includes what the outline itself leaves out.
  EXPECT_EQ((*zero)["descendant_count"], 46);
  EXPECT_EQ(*outline(-5), *zero);
  auto three = outline(std::nullopt);
  ASSERT_TRUE(three);
  ASSERT_EQ((*three)["children"].size(), 30u);
  EXPECT_EQ((*three)["children"][0]["control_type"], "Group");
  // Form is depth 0, the group 1, Inner 2 and Deep 3. At the last depth the two children are only
  // counted, not listed.
  const auto& at3 = (*three)["children"][0]["children"][0]["children"][0];
  EXPECT_EQ(at3["name"], "Deep");
  EXPECT_EQ(at3["descendant_count"], 2);
  EXPECT_FALSE(at3.contains("children"));
  // The group takes index 0 and the unnamed text takes none, so B0 is at index 1 and B28 at index
  // 29, the last of the 30.
  EXPECT_EQ((*three)["children"][29]["name"], "B28");
}

TEST_F(UiaSim, DumpTakesTheFirstHundredUnfiltered) {
  Id w = window("W");
  for (int i = 0; i < 150; ++i) add(w, el("", ct::text));
  auto r = cmd_uia_dump_desktop(a_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100u);
  // The window itself is the first record, so only 99 of the 150 texts fit.
  EXPECT_EQ((*r)[0]["control_type"], "Window");
  // Comparing the text also fixes the order of the keys and the decimal form of the coordinates.
  EXPECT_EQ(to_compact((*r)[1]), R"({"name":"","class_name":"","control_type":"Text","automation_id":"","bounding_rectangle":[0.0,0.0,10.0,10.0]})");
}

TEST_F(UiaSim, InvokeTexts) {
  Id w = window("W");
  auto button = el("Go", ct::button, "go");
  // "click" is deliberately not the first action: the check below shows that it is chosen by its
  // name and not by its position.
  button.actions = {"press", "click"};
  Id b = add(w, button);
  add(w, el("Caption", ct::text, "label"));
  auto broken = el("Bad", ct::button, "bad");
  broken.actions = {"click"};
  Id bad = add(w, broken);
  // The failure is tied to this one node, so invoking "go" still works.
  tree_.set_failure("do_action", "the program refused", std::to_string(bad));
  EXPECT_TRUE(cmd_uia_invoke_element(a_, "go").value());
  auto calls = tree_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "performed " + std::to_string(b) + " click"), calls.end());
  EXPECT_EQ(cmd_uia_invoke_element(a_, "nope").error(), "找不到 AutomationID: nope");
  // The label has no actions. No call has failed at this point, and the message carries the
  // success text with code zero.
  EXPECT_EQ(cmd_uia_invoke_element(a_, "label").error(),
            "控件 'Caption' [Text] 不支持 InvokePattern（无法后台点击）: The operation completed successfully. (0x00000000)");
  EXPECT_EQ(cmd_uia_invoke_element(a_, "bad").error(), "Invoke 调用失败: 'Bad' [Button], 错误: the program refused (0x80004005)");
}

TEST_F(UiaSim, CreationAndListingFailures) {
  tree_.set_failure("root", "no display and no session bus");
  const std::string created = "Failed to create IUIAutomation instance: no display and no session bus (0x80004005)";
  EXPECT_EQ(cmd_uia_dump_desktop(a_).error(), created);
  EXPECT_EQ(cmd_uia_get_window_tree(a_, "x").error(), created);
  EXPECT_EQ(read_browser_url(a_, "x", std::nullopt).error(), created);
  // The failure of "root" has to go first, or it would be reported before the children are ever
  // listed.
  tree_.clear_failures();
  tree_.set_failure("children", "Timeout was reached");
  // A failed listing gives its own cause and code, without the words about creating the instance.
  EXPECT_EQ(cmd_uia_get_window_outline(a_, "x", 1).error(), "Timeout was reached (0x80004005)");
}

TEST_F(UiaSim, ElementsGoneWhileReadAreSkipped) {
  Id w = window("W");
  Id a = add(w, el("A", ct::button));
  add(w, el("B", ct::button));
  // Only reading A fails. Its record is left out and the command still succeeds with B.
  tree_.set_failure("describe", "the element is no longer available", std::to_string(a));
  auto r = cmd_uia_get_window_tree(a_, "w");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["name"], "B");
}

TEST_F(UiaSim, BrowserAddressByTitleEitherWayOrByProcess) {
  Id first = window("Example Page - Google Chrome", 9);
  auto url = el("", ct::edit, "omnibox");
  url.value = "  example.org/a ";
  add(first, url);
  Id second = window("Google Chrome", 10);
  auto url2 = el("", ct::edit);
  url2.value = "https://second.example/";
  add(second, url2);
  // The first window contains this text as well and stands earlier, but the exact title of the
  // second wins.
  EXPECT_EQ(read_browser_url(a_, "google chrome", std::nullopt).value(), "https://second.example/");
  // Here the search text is the longer one and contains the titles of both windows, so the earlier
  // window is taken.
  EXPECT_EQ(read_browser_url(a_, "example page - google chrome - extra", std::nullopt).value(), "https://example.org/a");
  EXPECT_EQ(read_browser_url(a_, "google", std::nullopt).value(), "https://example.org/a");
  processes_.set_image_path(9, "/opt/chrome/chrome.exe");
  processes_.set_image_path(10, "/opt/chrome/chromedriver.exe");
  EXPECT_EQ(read_browser_url(a_, "nothing", std::string("Chrome.EXE")).value(), "https://example.org/a");
  // Process names must be equal. If containing were enough, "chromedriver" would already match the
  // earlier process chrome.
  EXPECT_EQ(read_browser_url(a_, "nothing", std::string("chromedriver")).value(), "https://second.example/");
  test::StdoutCapture out;
  // Finding no window is a success that holds no address, not an error.
  EXPECT_EQ(read_browser_url(a_, "nothing", std::nullopt).value(), std::nullopt);
  EXPECT_TRUE(has_line(out, "[UIA][browser_url] 窗口匹配失败且无进程名降级，放弃"));
  EXPECT_EQ(read_browser_url(a_, "nothing", std::string("chrom")).value(), std::nullopt);
  EXPECT_TRUE(has_line(out, "[UIA][browser_url] 进程名匹配也失败，放弃"));
}

TEST_F(UiaSim, BrowserFieldValuesNeverReachTheLog) {
  Id w = window("Login - Chromium");
  auto user = el("User", ct::edit);
  user.value = "alice.smith";  // has a full stop and no blank: it would pass as an address
  auto pass = el("Password", ct::edit);
  pass.info.password = true;
  pass.value = "hunter2.secret";
  auto search = el("", ct::edit);
  search.value = "two words";
  auto none = el("", ct::edit);  // no value pattern
  // The password field stands before the user field, so the search has to pass it on the way to
  // the value it returns.
  add(w, none);
  add(w, search);
  add(w, pass);
  add(w, user);
  test::StdoutCapture out;
  EXPECT_EQ(read_browser_url(a_, "login", std::nullopt).value(), "https://alice.smith");
  for (const auto& line : out.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("two words"), std::string::npos) << line;
    // The user's value is barred only from the lines about field values, while the password and
    // the search text may appear on no line at all.
    if (line.find("Edit Value") != std::string::npos) EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  }
  EXPECT_TRUE(has_line(out, "[UIA][browser_url] Edit Value: None（ValuePattern 不可用或返回空）"));
  // "two words" is 9 bytes long; the log gives the length in place of the text.
  EXPECT_TRUE(has_line(out, "[UIA][browser_url] Edit Value: (9 字节)"));
  EXPECT_TRUE(has_line(out, "[UIA][browser_url] Edit Value: None（密码框，不读取）"));
  auto calls = tree_.calls();
  // There are four fields but only three reads: the password flag must be checked before the value
  // is asked for, not after.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("value "); }), 3);
}

TEST_F(UiaSim, BrowserExaminesTenEditFields) {
  Id w = window("Many");
  // These ten empty fields use up the limit, so the eleventh is never read although it holds a
  // usable address.
  for (int i = 0; i < 10; ++i) add(w, el("", ct::edit));
  auto late = el("", ct::edit);
  late.value = "late.example";
  add(w, late);
  test::StdoutCapture out;
  EXPECT_EQ(read_browser_url(a_, "many", std::nullopt).value(), std::nullopt);
  // The line counts the fields found, not those examined, hence 11.
  EXPECT_TRUE(has_line(out, "[UIA][browser_url] 找到 11 个 Edit 元素（PropertyCondition 精确搜索）"));
  EXPECT_TRUE(has_line(out, "[UIA] 未能从浏览器 'many' 读取到有效 URL"));
}

}  // namespace
}  // namespace orbitane::uia
