// Window control on the scripted desktop: the search rules, the actions, the focus lock and the
// texts.
#include "desktop/window_control.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/sim/desktop.hpp"

namespace orbitane::desktop {
namespace {

using platform::SimDesktop;
using platform::TopLevelWindow;
using platform::WindowId;

// Each test gets a fresh scripted desktop, so the searches see only the windows that the test
// itself adds. The platform and the desktop are shared pointers: the platform serves the calls
// under test, while the test keeps its own handle to stage windows, locks and failures and to read
// back the outcome.
class WindowControl : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = std::make_shared<SimDesktop>();
    platform_ = platform::sim_platform();
    platform::install_sim_desktop(*platform_, desk_);
    // A search that finds nothing goes through five attempts, so the pause between them is cut to
    // a few milliseconds to keep the failing cases quick.
    settings_.attempt_wait = std::chrono::milliseconds(5);
    settings_.force_focus_pause = std::chrono::milliseconds(1);
  }

  // Adds a window behind those already added; the search order follows this until a test raises
  // one. A window without a process name gets pid 0, so it can only be matched by title or class.
  WindowId add(std::string title, std::string klass = "", std::string process = "", bool visible = true) {
    TopLevelWindow t;
    t.title = std::move(title);
    t.class_name = std::move(klass);
    t.process_name = std::move(process);
    t.pid = t.process_name.empty() ? 0 : 1000;
    t.x = 10, t.y = 10, t.width = 100, t.height = 100;
    t.visible = visible;
    return desk_->add_window(t);
  }

  Result<std::string> set_state(std::optional<std::string> title, std::optional<std::string> klass,
                                const std::string& action) {
    return window_set_state(*platform_, settings_, title, klass, action);
  }

  std::shared_ptr<SimDesktop> desk_;
  std::shared_ptr<platform::Platform> platform_;
  DesktopSettings settings_;
};

// The queries are lower or upper case while the title is mixed, so both the title match and the
// action name must ignore case. The steps build on each other: restore has to undo the minimize
// just before it.
TEST_F(WindowControl, ActionsInAnyLetterCase) {
  WindowId w = add("Notes - Editor");
  EXPECT_EQ(set_state("notes", std::nullopt, "MAXIMIZE").value(), "Maximized window (Attempt 1)");
  EXPECT_TRUE(desk_->window(w)->maximized);
  EXPECT_EQ(set_state("NOTES", std::nullopt, "minimize").value(), "Minimized window (Attempt 1)");
  EXPECT_TRUE(desk_->window(w)->minimized);
  EXPECT_EQ(set_state("notes", std::nullopt, "Restore").value(), "Restored window (Attempt 1)");
  EXPECT_FALSE(desk_->window(w)->minimized);
  EXPECT_EQ(set_state("notes", std::nullopt, "focus").value(), "Focused window (Attempt 1)");
  EXPECT_EQ(desk_->foreground(), w);
  // The window exists here, so the search succeeds at once and the action itself is what gets
  // refused.
  auto bad = set_state("notes", std::nullopt, "close");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Unsupported action: close");
}

TEST_F(WindowControl, NotFoundAfterFiveAttempts) {
  add("Something");
  // With neither title nor class given nothing matches, although a shown window is there.
  auto r = set_state(std::nullopt, std::nullopt, "focus");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Window not found (Title: None, Class: None) after 5 attempts");
  r = set_state("Notepad", std::nullopt, "close");  // the action is only judged once a window is found
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Window not found (Title: Some(\"Notepad\"), Class: None) after 5 attempts");
  // The explicit length 9 keeps the NUL and the final e in the string; without it the constructor
  // would stop at the NUL. The value holds a quote, a backslash, a line feed and a NUL, one for
  // each escape expected below.
  r = set_state(std::string("a\"b\\c\nd\0e", 9), "Cls", "focus");
  ASSERT_FALSE(r);
  // In the raw string each backslash is a literal character, so the message must hold
  // two-character escapes and no real line feed or NUL.
  EXPECT_EQ(r.error(), R"(Window not found (Title: Some("a\"b\\c\nd\0e"), Class: Some("Cls")) after 5 attempts)");
  auto calls = desk_->calls();
  // Each attempt lists the windows once: three failed searches of five attempts make 15 calls.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "windows.list"), 15);
}

TEST_F(WindowControl, AWindowThatAppearsLateIsFoundOnALaterAttempt) {
  // The hook receives the number of the listing and adds the window at 2, which the search then
  // reports as attempt 3. The window appears in the middle of one search, so the code must list
  // again for each attempt and not reuse its first result.
  desk_->on_list([](SimDesktop& d, int n) {
    if (n == 2) {
      TopLevelWindow t;
      t.title = "Late";
      t.visible = true;
      t.width = t.height = 10;
      d.add_window(t);
    }
  });
  EXPECT_EQ(set_state("late", std::nullopt, "maximize").value(), "Maximized window (Attempt 3)");
}

TEST_F(WindowControl, TheLaterFormWaitsOnTimers) {
  // One step later than in the blocking case: the window comes at 3 and is found on attempt 4, so
  // the attempt number has to survive several timer waits.
  desk_->on_list([](SimDesktop& d, int n) {
    if (n == 3) {
      TopLevelWindow t;
      t.title = "Late";
      t.visible = true;
      d.add_window(t);
    }
  });
  Runtime rt;
  // Turns the callback form into a blocking call. The callback holds a reference to the local
  // promise, so the function must not return before the answer is set; get() waits for exactly
  // that.
  auto run = [&](std::optional<std::string> title, std::string action) {
    std::promise<Result<std::string>> answer;
    window_set_state_later(rt, platform_, settings_, std::move(title), std::nullopt, std::move(action),
                           [&answer](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  EXPECT_EQ(run("late", "restore").value(), "Restored window (Attempt 4)");
  // The window stays on the desktop after the first run, so this search finds it and goes on to
  // judge the action.
  EXPECT_EQ(run("late", "shake").error(), "Unsupported action: shake");
  EXPECT_EQ(run("nothing", "focus").error(), "Window not found (Title: Some(\"nothing\"), Class: None) after 5 attempts");
}

TEST_F(WindowControl, SearchRules) {
  // The process rule: a titled, shown window of QQ.exe matches a title holding qq in any case.
  add("Inbox", "", "qq.EXE");
  // The first window has no qq in its title and can match only through its process name; this one
  // has no process and can match only through its title.
  WindowId chat = add("Chat with qq friends");
  EXPECT_EQ(set_state("QQ", std::nullopt, "minimize").value(), "Minimized window (Attempt 1)");
  EXPECT_FALSE(desk_->window(chat)->minimized);  // the QQ window came first
  desk_->raise(chat);
  // Raising the chat window puts it ahead of the QQ window, so the same query now picks the other
  // one: neither rule outranks the other, the window order decides.
  EXPECT_EQ(set_state("qq", std::nullopt, "maximize").value(), "Maximized window (Attempt 1)");
  EXPECT_TRUE(desk_->window(chat)->maximized);  // first in the order wins, by its title

  // The class rule matches a hidden window; a class fragment matches a shown window's title.
  WindowId hidden = add("", "SecretClass", "", false);
  // The window has an empty title and is hidden, so its class name is all that can match.
  EXPECT_EQ(set_state(std::nullopt, "secretclass", "minimize").value(), "Minimized window (Attempt 1)");
  EXPECT_TRUE(desk_->window(hidden)->minimized);
  // This window has no class name, so the class query below can reach it only through the title.
  WindowId titled = add("Report Viewer");
  EXPECT_EQ(set_state(std::nullopt, "VIEWER", "maximize").value(), "Maximized window (Attempt 1)");
  EXPECT_TRUE(desk_->window(titled)->maximized);
  // A hidden window is never matched by its title.
  add("Invisible Thing", "", "", false);
  EXPECT_FALSE(set_state("invisible", std::nullopt, "focus"));
}

TEST_F(WindowControl, FocusThroughTheLock) {
  WindowId w = add("Target");
  WindowId other = add("Other");
  desk_->set_foreground(other);
  desk_->set_focus_lock(SimDesktop::FocusLock::until_restored);
  // The lock gives way once the window has been minimized and restored, so plain activation fails
  // first and the fallback succeeds. The text tells which route worked.
  EXPECT_EQ(set_state("target", std::nullopt, "focus").value(), "Force Focused (Min/Restore Hack) window (Attempt 1)");
  EXPECT_EQ(desk_->foreground(), w);
  desk_->set_foreground(other);
  desk_->set_focus_lock(SimDesktop::FocusLock::always);
  // Here both routes fail, yet the call returns a value and not an error; only the wording shows
  // that the focus may not have moved.
  EXPECT_EQ(set_state("target", std::nullopt, "focus").value(),
            "Focus Attempted (Background Lock may be active) window (Attempt 1)");
  EXPECT_EQ(desk_->foreground(), other);
  EXPECT_FALSE(desk_->window(w)->minimized);  // shown again after the attempt

  // Failing window-manager requests are not reported: the focus still answers a status.
  desk_->set_focus_lock(SimDesktop::FocusLock::none);
  // The lock is off now, so the refused requests alone lead to the same text as a lock that never
  // yields.
  desk_->set_failure("actions.activate", "refused");
  desk_->set_failure("actions.restore", "refused");
  EXPECT_EQ(set_state("target", std::nullopt, "focus").value(),
            "Focus Attempted (Background Lock may be active) window (Attempt 1)");
}

TEST_F(WindowControl, FocusByTitleThenByProcess) {
  EXPECT_EQ(cmd_focus_window_by_title(*platform_, "   ").error(), "窗口标题不能为空");
  // The blank check covers Unicode spaces too: U+3000 is the ideographic space, which an
  // ASCII-only trim would leave in place.
  EXPECT_EQ(cmd_focus_window_by_title(*platform_, "\t\u3000\n").error(), "窗口标题不能为空");
  EXPECT_EQ(cmd_focus_window_by_title(*platform_, "").error(), "窗口标题不能为空");

  WindowId pad = add("Untitled", "", "notepad.exe");
  TopLevelWindow min;
  min.title = "My Notes";
  min.visible = true;
  min.minimized = true;
  min.width = min.height = 50;
  WindowId notes = desk_->add_window(min);
  // The stem "notepad" of the first window also holds "note", but the title match on the second
  // window wins. All titles are therefore tried before any process name, whatever the window
  // order.
  ASSERT_TRUE(cmd_focus_window_by_title(*platform_, "NOTE").value());
  EXPECT_EQ(desk_->foreground(), notes);
  EXPECT_FALSE(desk_->window(notes)->minimized);

  // No title holds the whole query, but the query holds the process stem "notepad".
  ASSERT_TRUE(cmd_focus_window_by_title(*platform_, "Notepad - Untitled Draft").value());
  EXPECT_EQ(desk_->foreground(), pad);
  // Or the stem holds the query.
  desk_->set_foreground(std::nullopt);
  // The foreground was cleared first, so the check below cannot pass on the focus left by the
  // previous query.
  ASSERT_TRUE(cmd_focus_window_by_title(*platform_, "tepa").value());
  EXPECT_EQ(desk_->foreground(), pad);

  auto none = cmd_focus_window_by_title(*platform_, "nothing like it");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未找到标题包含 'nothing like it' 的窗口");
  desk_->set_failure("windows.list", "broken");
  // The notes window would match, but a failed listing is reported as not found and its own error
  // text is dropped.
  EXPECT_EQ(cmd_focus_window_by_title(*platform_, "note").error(), "未找到标题包含 'note' 的窗口");
}

}  // namespace
}  // namespace orbitane::desktop
