// The commands and the accessibility service on a real desktop: Xvfb, openbox, the accessibility
// bus, and the GTK fixture window.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/atspi_session.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/uia_fixture.hpp"
#include "uia/browser_url.hpp"
#include "uia/commands.hpp"

namespace orbitane::uia {
namespace {

using test::UiaFixture;
namespace field = platform::element_field;

// Without a reachable bus the first call fails with the cause, and a later call tries again.
// Declared first: the process connects once for its life, so this runs before the desktop tests
// when the whole program runs in one process.
TEST(AtspiWithoutBus, CreationErrorNamesTheCause) {
  // An empty `old` means the variable was not set, which the restore must bring back with unsetenv
  // and not with an empty string.
  struct Env {
    std::string name;
    std::optional<std::string> old;
  };
  std::vector<Env> saved;
  // Records the old value before changing it. The direct setenv calls further down need no record
  // of their own, because both names have already passed through here.
  auto set = [&](const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  test::TempDir dir;
  // Nothing in the test creates this socket, so connecting to it has to fail. XDG_RUNTIME_DIR is
  // set to the same folder, so that a session bus at its usual place there is not found either.
  std::string bogus = "unix:path=" + (dir.path() / "none").string();
  set("AT_SPI_BUS_ADDRESS", nullptr);
  set("DISPLAY", nullptr);
  set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  set("XDG_RUNTIME_DIR", dir.path().c_str());
  {
    // One tree serves all three calls while the environment changes between them. The cause moves
    // from no bus at all, to the session bus, to the accessibility bus, which shows that each call
    // looks at the variables anew.
    auto tree = platform::make_linux_accessibility(nullptr);
    auto processes = platform::make_linux_system_info();
    Automation a{*tree, *processes};
    EXPECT_EQ(cmd_uia_dump_desktop(a).error(),
              "Failed to create IUIAutomation instance: no display and no session bus (0x80004005)");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bogus.c_str(), 1);
    auto e = cmd_uia_get_window_tree(a, "x");
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with("Failed to create IUIAutomation instance: cannot reach the session bus: ")) << e.error();
    ::setenv("AT_SPI_BUS_ADDRESS", bogus.c_str(), 1);
    auto u = read_browser_url(a, "x", std::nullopt);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().starts_with("Failed to create IUIAutomation instance: cannot reach the accessibility bus: ")) << u.error();
    EXPECT_TRUE(u.error().ends_with(" (0x80004005)"));
  }
  // Goes backwards so that a name recorded twice would end with its earliest value.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->old) ::setenv(it->name.c_str(), it->old->c_str(), 1);
    else ::unsetenv(it->name.c_str());
  }
}

// The suite shares one desktop session, while each test builds its own window list, accessibility
// tree and Automation. The Automation is made from *tree_ and *processes_, so TearDown() drops it
// before the tree.
class AtspiDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = test::shared_atspi_session();
    ASSERT_TRUE(s) << s.error();
    session_ = *s;
  }

  void SetUp() override {
    // Stops the test here when the suite got no session, before session_ is dereferenced below.
    ASSERT_NE(session_, nullptr);
    windows_ = platform::make_linux_top_level_windows(platform::x11_display({session_->display()}));
    // The test with the stopped program depends on this short limit: its time bound has room for
    // only a limited number of calls that run into it.
    tree_ = platform::make_linux_accessibility(windows_, {.call_timeout = std::chrono::milliseconds(500)});
    processes_ = platform::make_linux_system_info();
    automation_ = std::make_unique<Automation>(Automation{*tree_, *processes_});
  }
  void TearDown() override {
    automation_.reset();
    tree_.reset();
  }

  // Returns a fixture whose window the tree already shows, or null after recording the failure.
  // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value, so each
  // caller has to check for null itself.
  std::unique_ptr<UiaFixture> fixture(UiaFixture::Options o) {
    auto f = UiaFixture::start(*session_, std::move(o));
    EXPECT_TRUE(f) << f.error();
    if (!f) return nullptr;
    auto shown = (*f)->wait_visible(*tree_);
    EXPECT_TRUE(shown) << shown.error();
    return shown ? std::move(*f) : nullptr;
  }

  // The record with that automation id in a tree answer.
  static const OrderedJson* by_id(const OrderedJson& list, const std::string& id) {
    // The pointer leads into `list` and is good only while that answer lives.
    for (const auto& e : list) {
      if (e["automation_id"] == id) return &e;
    }
    return nullptr;
  }

  inline static test::DesktopSession* session_ = nullptr;
  std::shared_ptr<platform::TopLevelWindows> windows_;
  std::shared_ptr<platform::Accessibility> tree_;
  std::shared_ptr<platform::SystemInfo> processes_;
  std::unique_ptr<Automation> automation_;
};

TEST_F(AtspiDesktop, ButtonRecordWindowClassAndImageName) {
  auto f = fixture({.title = "Buttons Fixture", .scenes = {"buttons"}});
  ASSERT_NE(f, nullptr);
  // The window is titled "Buttons Fixture"; the lower-case search text shows that case does not
  // count.
  auto tree = cmd_uia_get_window_tree(*automation_, "buttons fixture");
  ASSERT_TRUE(tree) << tree.error();
  const OrderedJson* ok = by_id(*tree, "ok-button");
  ASSERT_NE(ok, nullptr) << tree->dump();
  EXPECT_EQ((*ok)["name"], "OK");
  EXPECT_EQ((*ok)["control_type"], "Button");
  ASSERT_TRUE(ok->contains("bounding_rectangle"));
  // The order is left, top, width, height, which is why the right edge below is r[0] + r[2].
  const auto& r = (*ok)["bounding_rectangle"];
  auto windows = windows_->list();
  ASSERT_TRUE(windows);
  auto w = std::find_if(windows->begin(), windows->end(), [](const auto& w) { return w.title == "Buttons Fixture"; });
  ASSERT_NE(w, windows->end());
  // Inside the window, with a real size.
  EXPECT_GE(r[0].get<double>(), w->x);
  EXPECT_GE(r[1].get<double>(), w->y);
  EXPECT_GT(r[2].get<double>(), 10);
  EXPECT_GT(r[3].get<double>(), 10);
  EXPECT_LE(r[0].get<double>() + r[2].get<double>(), w->x + static_cast<double>(w->width));

  auto frame = f->wait_visible(*tree_);
  ASSERT_TRUE(frame);
  auto info = tree_->describe(*frame, field::all);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->control_type, platform::control_type::window);
  // The class name comes from two sources, the accessibility tree and the X11 window list, and
  // they have to agree.
  EXPECT_EQ(info->class_name, w->class_name);
  EXPECT_EQ(info->process_id, f->pid());
  EXPECT_EQ(info->framework, "gtk");
  EXPECT_EQ(get_process_image_name(*automation_, f->pid()), "orbitane_uia_fixture");
  // /proc gives the program's real path, also when the build folder is reached through a link.
  EXPECT_EQ(get_process_image_path(*automation_, f->pid()), std::filesystem::canonical(ORBITANE_UIA_FIXTURE).string());
}

TEST_F(AtspiDesktop, InvokePressesTheButton) {
  // The labels scene is there for its "label-pane", an element that can be found by its id but not
  // invoked.
  auto f = fixture({.title = "Invoke Fixture", .scenes = {"buttons", "labels=3"}});
  ASSERT_NE(f, nullptr);
  auto r = cmd_uia_invoke_element(*automation_, "cancel-button");
  ASSERT_TRUE(r) << r.error();
  // The fixture's own output proves the click; a successful return alone would not show that the
  // button reacted.
  EXPECT_TRUE(f->wait_for_line("clicked cancel-button\n"));
  auto label = cmd_uia_invoke_element(*automation_, "label-pane");
  ASSERT_FALSE(label);
  // The pane has no name, so the quotes in the message are empty.
  EXPECT_TRUE(label.error().starts_with("控件 '' [")) << label.error();
  EXPECT_NE(label.error().find("不支持 InvokePattern（无法后台点击）: The operation completed successfully. (0x00000000)"),
            std::string::npos);
  EXPECT_EQ(cmd_uia_invoke_element(*automation_, "no-such-id").error(), "找不到 AutomationID: no-such-id");
}

TEST_F(AtspiDesktop, ThousandLabelsGiveTheCapAndItsLine) {
  auto f = fixture({.title = "Labels Fixture", .scenes = {"labels=1000"}});
  ASSERT_NE(f, nullptr);
  test::StdoutCapture out;
  auto tree = cmd_uia_get_window_tree(*automation_, "labels fixture");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_LE(tree->size(), kTreeExamined);
  // The cap counts elements examined, before the filter. The lower bound leaves room for some of
  // them to be dropped as not meaningful.
  EXPECT_GE(tree->size(), 190u);
  bool line = false;
  for (const auto& l : out.lines()) {
    if (l.starts_with("[UIA] 返回 " + std::to_string(tree->size()) + " 个有意义的元素（过滤前: ")) {
      // stoul stops at the first character that is not a digit, here the closing bracket. The
      // number is the count for the whole window, so it reaches 1000 although far fewer elements
      // are returned.
      auto total = std::stoul(l.substr(l.find("过滤前: ") + std::string("过滤前: ").size()));
      EXPECT_GE(total, 1000u);
      line = true;
    }
  }
  EXPECT_TRUE(line);
  auto dump = cmd_uia_dump_desktop(*automation_);
  ASSERT_TRUE(dump) << dump.error();
  // An exact size can be expected here because the dump does not filter, and the labels alone are
  // more than enough to fill it.
  EXPECT_EQ(dump->size(), kDumpElements);
}

TEST_F(AtspiDesktop, OutlineDepths) {
  auto f = fixture({.title = "Outline Fixture", .scenes = {"buttons", "check", "labels=40"}});
  ASSERT_NE(f, nullptr);
  auto zero = cmd_uia_get_window_outline(*automation_, "outline fixture", 0);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ((*zero)["name"], "Outline Fixture");
  EXPECT_EQ((*zero)["control_type"], "Window");
  EXPECT_FALSE(zero->contains("children"));
  // The count covers the whole subtree even at depth 0, where no children are listed: 40 labels
  // plus the buttons and the check box give more than 40.
  EXPECT_GT((*zero)["descendant_count"].get<int>(), 40);
  // A negative depth is taken as 0, so the two answers must be equal in full.
  EXPECT_EQ(*cmd_uia_get_window_outline(*automation_, "outline fixture", -3), *zero);
  // Without a depth the outline goes down three levels, as the walk below checks.
  auto deep = cmd_uia_get_window_outline(*automation_, "outline fixture", std::nullopt);
  ASSERT_TRUE(deep) << deep.error();
  // Depth 3 holds the buttons and the pane's labels' parent level: no node there has children.
  std::function<void(const OrderedJson&, int)> check = [&](const OrderedJson& n, int depth) {
    EXPECT_LE(depth, 3);
    if (depth == 3) {
      EXPECT_FALSE(n.contains("children")) << n.dump();
    }
    if (n.contains("children")) {
      EXPECT_LE(n["children"].size(), kOutlineChildren);
      for (const auto& c : n["children"]) check(c, depth + 1);
    }
  };
  check(*deep, 0);
  // The walk above would also pass on an outline with no children, so this makes sure that real
  // content was reached.
  EXPECT_NE(deep->dump().find("\"automation_id\":\"ok-button\""), std::string::npos) << deep->dump();
}

TEST_F(AtspiDesktop, BrowserAddressFromAnEntryByTitleAndByProcess) {
  test::TempDir dir;
  // The search by process goes by the name of the program file, so a copy named chromium is found
  // as that browser.
  auto copy = UiaFixture::copy_as(dir.path(), "chromium");
  ASSERT_TRUE(copy) << copy.error();
  // "hunter2.x" has a full stop and no blank, so it could pass for an address if the password
  // field were read. The blanks around the entry's text must be trimmed and the scheme added.
  auto f = fixture({.title = "Example Page - Fixture", .scenes = {"password=hunter2.x", "entry=  example.org/a "}, .program = *copy});
  ASSERT_NE(f, nullptr);
  test::StdoutCapture out;
  EXPECT_EQ(read_browser_url(*automation_, "example page", std::nullopt).value(), "https://example.org/a");
  // Case and the ".exe" ending do not count, so "Chromium.exe" finds the process chromium. A mere
  // part of the name, "chrom", finds nothing.
  EXPECT_EQ(read_browser_url(*automation_, "unrelated title", std::string("Chromium.exe")).value(), "https://example.org/a");
  EXPECT_EQ(read_browser_url(*automation_, "unrelated title", std::string("chrom")).value(), std::nullopt);
  for (const auto& l : out.lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

TEST_F(AtspiDesktop, ValuesTextsSelectionsAndStates) {
  auto f = fixture({.title = "Parts Fixture", .scenes = {"entry=typed", "check", "list", "text"}});
  ASSERT_NE(f, nullptr);
  auto root = tree_->root();
  ASSERT_TRUE(root);
  // The limit of 1 makes this a check that the id exists, not that it is unique. A limit of 0, as
  // in the search for edit fields below, means no limit.
  auto find = [&](const std::string& id) -> platform::Element {
    auto r = tree_->find_all(*root, platform::Scope::descendants, {.automation_id = id}, 1);
    EXPECT_TRUE(r && r->size() == 1) << id;
    return r && !r->empty() ? r->front() : nullptr;
  };
  auto entry = find("url-entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(tree_->value(entry).value(), "typed");
  auto check = tree_->describe(find("remember-check"), field::all);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->control_type, platform::control_type::check_box);
  EXPECT_EQ(check->toggle, platform::ToggleState::on);
  EXPECT_TRUE(check->enabled);
  auto story = find("story");
  ASSERT_NE(story, nullptr);
  EXPECT_EQ(tree_->text(story).value(), "The quick brown fox");
  EXPECT_EQ(tree_->selected_texts(story).value(), std::vector<std::string>{"quick"});
  auto list = find("fruit-list");
  ASSERT_NE(list, nullptr);
  auto selected = tree_->selected_children(list);
  ASSERT_TRUE(selected && selected->size() == 1);
  auto rows = tree_->children(list);
  ASSERT_TRUE(rows && rows->size() == 3);
  auto parent = tree_->parent(entry);
  ASSERT_TRUE(parent && *parent);
  auto edits = tree_->find_all(*root, platform::Scope::descendants, {.control_type = platform::control_type::edit}, 0);
  ASSERT_TRUE(edits);
  EXPECT_EQ(edits->size(), 2u);  // the entry and the text view
  auto rect = tree_->describe(entry, field::rect);
  ASSERT_TRUE(rect && rect->rect);
  // Asks at the middle of the entry: with x 100 and width 200 that is 200. The answer fits only if
  // describe() and element_at() use the same screen coordinates.
  auto at = tree_->element_at(rect->rect->x + rect->rect->width / 2, rect->rect->y + rect->rect->height / 2);
  // There are two layers to check: the call can fail, or it can succeed and find no element at
  // that point.
  ASSERT_TRUE(at && *at) << (at ? "nothing there" : at.error());
  auto at_info = tree_->describe(**at, field::automation_id);
  ASSERT_TRUE(at_info);
  EXPECT_EQ(at_info->automation_id, "url-entry");
}

// A program that stops answering costs each call into it the call time limit, never more.
TEST_F(AtspiDesktop, AStoppedProgramDoesNotStallTheOthers) {
  auto live = fixture({.title = "Live Fixture", .scenes = {"buttons"}});
  auto stuck = fixture({.title = "Stuck Fixture", .scenes = {"buttons"}});
  ASSERT_TRUE(live && stuck);
  // A stopped process still exists and keeps its connections, so calls to it go unanswered instead
  // of failing at once.
  ASSERT_EQ(::kill(static_cast<pid_t>(stuck->pid()), SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  auto tree = cmd_uia_get_window_tree(*automation_, "live fixture");
  // The time is taken and the program continued before the first ASSERT, because a failing one
  // returns from the test and would skip the SIGCONT.
  auto took = std::chrono::steady_clock::now() - started;
  ::kill(static_cast<pid_t>(stuck->pid()), SIGCONT);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_NE(by_id(*tree, "ok-button"), nullptr);
  // At 500 ms for each unanswered call, 10 s leaves room for about twenty of them.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(AtspiDesktop, ConcurrentCallsAndAFixtureKilledMidWalk) {
  auto f = fixture({.title = "Doomed Fixture", .scenes = {"buttons", "labels=1000"}});
  ASSERT_NE(f, nullptr);
  auto frame = f->wait_visible(*tree_);
  ASSERT_TRUE(frame);
  // An empty filter with no limit returns all descendants. The handles are kept so they can be
  // used again after their program is gone.
  auto handles = tree_->find_all(*frame, platform::Scope::descendants, {}, 0);
  ASSERT_TRUE(handles);
  ASSERT_GE(handles->size(), 1000u);
  // A burst of callers at once: each sees the same window.
  std::vector<std::thread> threads;
  // The threads only count their successes; the check itself is made on the main thread after all
  // have been joined.
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = cmd_uia_get_window_tree(*automation_, "doomed fixture");
      if (r && by_id(*r, "ok-button")) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
  // Killed while others walk it: calls fail or skip, nothing crashes.
  std::atomic<bool> stop{false};
  // Results are ignored because both success and failure are valid while the window disappears.
  // The walk only has to keep going until `stop` is set.
  std::thread walker([&] {
    while (!stop) (void)cmd_uia_dump_desktop(*automation_), (void)cmd_uia_get_window_tree(*automation_, "doomed fixture");
  });
  // Gives the walker time to be at work on the live window before the kill; the second pause lets
  // it go on against the dead one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f->kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  walker.join();
  auto after = tree_->describe_all(*handles, field::basic);
  std::size_t failed = std::count_if(after.begin(), after.end(), [](const auto& r) { return !r.has_value(); });
  // describe_all() answers for each handle separately, so a dead program gives as many errors as
  // there were handles, not one error for the whole call.
  EXPECT_EQ(failed, handles->size());
  auto tree = cmd_uia_get_window_tree(*automation_, "doomed fixture");
  ASSERT_FALSE(tree);
  // Only the start is compared, since the rest of the message depends on what else is on the
  // desktop.
  EXPECT_TRUE(tree.error().starts_with("未找到标题或进程名包含 'doomed fixture' 的窗口。")) << tree.error();
  EXPECT_TRUE(cmd_uia_dump_desktop(*automation_));
}

}  // namespace
}  // namespace orbitane::uia
