// The element context record on a real desktop: the GTK fixture read through the accessibility bus,
// and a fixture that exits while its record is being built.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/atspi_session.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/uia_fixture.hpp"
#include "uia/context_record.hpp"

namespace orbitane::uia {
namespace {

using test::UiaFixture;
namespace field = platform::element_field;

// The real tree, killing the fixture just before call number `kill_at` (counted from 1). The call
// is made once the tree has seen the fixture go: until the bus has told this client, libatspi
// still answers what it remembers of the fixture's elements (their roles), read through `probe`.
class DyingTree final : public platform::Accessibility {
 public:
  // A kill_at of 0 or less never fires, because calls_ starts at 0 and is raised before the
  // comparison; the object then only counts. The tree and the fixture are held by reference and
  // must outlive this object.
  DyingTree(platform::Accessibility& real, UiaFixture& fixture, int kill_at, platform::Element probe)
      : real_(real), fixture_(fixture), kill_at_(kill_at), probe_(std::move(probe)) {}
  int calls() const { return calls_; }

  // The comma operator finishes tick() before the forwarded call starts, so call number kill_at
  // already meets a dead fixture. Every override follows this pattern; one that skipped tick()
  // would shift the numbering of all later calls.
  Result<platform::Element> root() override { return tick(), real_.root(); }
  Result<platform::ElementInfo> describe(const platform::Element& e, unsigned f) override {
    return tick(), real_.describe(e, f);
  }
  // A batch counts as one call, however many elements the list holds.
  std::vector<Result<platform::ElementInfo>> describe_all(const std::vector<platform::Element>& l, unsigned f) override {
    return tick(), real_.describe_all(l, f);
  }
  Result<std::vector<platform::Element>> children(const platform::Element& e) override {
    return tick(), real_.children(e);
  }
  Result<std::optional<platform::Element>> parent(const platform::Element& e) override {
    return tick(), real_.parent(e);
  }
  Result<std::vector<platform::Element>> find_all(const platform::Element& e, platform::Scope s,
                                                  const platform::Condition& c, std::size_t limit) override {
    return tick(), real_.find_all(e, s, c, limit);
  }
  Result<std::size_t> count_all(const platform::Element& e, platform::Scope s, const platform::Condition& c) override {
    return tick(), real_.count_all(e, s, c);
  }
  Result<std::optional<platform::Element>> element_at(std::int32_t x, std::int32_t y) override {
    return tick(), real_.element_at(x, y);
  }
  Result<std::optional<std::string>> value(const platform::Element& e) override { return tick(), real_.value(e); }
  Result<std::optional<std::string>> text(const platform::Element& e) override { return tick(), real_.text(e); }
  Result<std::vector<std::string>> selected_texts(const platform::Element& e) override {
    return tick(), real_.selected_texts(e);
  }
  Result<std::vector<platform::Element>> selected_children(const platform::Element& e) override {
    return tick(), real_.selected_children(e);
  }
  Result<std::vector<std::string>> actions(const platform::Element& e) override { return tick(), real_.actions(e); }
  Status do_action(const platform::Element& e, std::size_t i) override { return tick(), real_.do_action(e, i); }

 private:
  // With kill_at 2, the first call passes straight through, the second kills the fixture, waits
  // and is then forwarded, and the third passes through again because the counter has moved beyond
  // 2.
  void tick() {
    if (++calls_ != kill_at_) return;
    fixture_.kill();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The poll asks real_ directly: going through this object would raise calls_ and enter tick()
    // again. The loop ends on the first describe that returns an error.
    while (real_.describe(probe_, 0)) {
      if (std::chrono::steady_clock::now() > deadline) {
        // ADD_FAILURE records the failure without throwing, so after the timeout the pending call
        // is still forwarded and the record is still built.
        ADD_FAILURE() << "the tree still describes an element of the killed fixture";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  platform::Accessibility& real_;
  UiaFixture& fixture_;
  int kill_at_;
  // An element of the fixture that gets killed; a handle from any other program would keep
  // answering and run the wait into its deadline.
  platform::Element probe_;
  int calls_ = 0;
};

class ContextRecordDesktop : public ::testing::Test {
 protected:
  // A fatal assertion only leaves this function, so session_ stays null when no session could be
  // had; SetUp checks for that before it dereferences the pointer.
  static void SetUpTestSuite() {
    auto s = test::shared_atspi_session();
    ASSERT_TRUE(s) << s.error();
    session_ = *s;
  }
  void SetUp() override {
    ASSERT_NE(session_, nullptr);
    // The shell step looks on disk: at an empty home only.
    env_.set("HOME", home_.path().string());
    // HOME alone is not enough: XDG variables inherited from the desktop take precedence over the
    // defaults below HOME, and XDG_DATA_DIRS otherwise means the system-wide share directories.
    env_.set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_DATA_DIRS", (home_.path() / "share").string());
    // The window list has to come first, since the accessibility tree is built on it; both look at
    // the session's display.
    windows_ = platform::make_linux_top_level_windows(platform::x11_display({session_->display()}));
    tree_ = platform::make_linux_accessibility(windows_, {.call_timeout = std::chrono::milliseconds(500)});
    processes_ = platform::make_linux_system_info();
  }

  // The caller owns the fixture and checks it for null before use.
  std::unique_ptr<UiaFixture> fixture(UiaFixture::Options o) { return test::visible_fixture(*session_, *tree_, std::move(o)); }
  // Null stands for three outcomes alike: no root, a failed search and no match. Callers assert on
  // the result before building a record from it.
  platform::Element find(const std::string& id) {
    auto root = tree_->root();
    if (!root) return nullptr;
    auto r = tree_->find_all(*root, platform::Scope::descendants, {.automation_id = id}, 1);
    return r && !r->empty() ? r->front() : nullptr;
  }

  // Shared by the tests of this suite and not owned here, hence a plain pointer.
  inline static test::DesktopSession* session_ = nullptr;
  // Declared before env_, so it is destroyed after it: the directory exists for as long as env_
  // does.
  test::TempDir home_;
  test::ScopedEnv env_;
  std::shared_ptr<platform::TopLevelWindows> windows_;
  std::shared_ptr<platform::Accessibility> tree_;
  std::shared_ptr<platform::SystemInfo> processes_;
};

TEST_F(ContextRecordDesktop, SelectedTextAndTheFullRecordOfATextView) {
  // One window serves both halves of the test: a view with "ab" selected, and the text view
  // "story" with a selection of its own.
  auto f = fixture({.title = "Record Fixture", .scenes = {"selected=ab", "text"}});
  ASSERT_NE(f, nullptr);
  Automation a{*tree_, *processes_};
  auto ab = find("selection-view");
  ASSERT_NE(ab, nullptr);
  auto small = parse_element_info(a, ab);
  EXPECT_EQ(small.selected_text, "【用户选中的内容】\nab");

  auto story = find("story");
  ASSERT_NE(story, nullptr);
  // The position on screen depends on where the window was placed, so the expected rectangle is
  // read from the live tree rather than written down.
  auto info = tree_->describe(story, field::rect);
  ASSERT_TRUE(info && info->rect);
  // Fields not assigned below stay unset, and the comparison therefore also proves that the record
  // has nothing extra, such as a toggle state or a children summary.
  UiaElementInfo expected;
  expected.name = "";
  expected.class_name = "";
  expected.control_type = "Edit";
  expected.automation_id = "story";
  expected.bounding_rectangle = std::array<double, 4>{static_cast<double>(info->rect->x), static_cast<double>(info->rect->y),
                                                      static_cast<double>(info->rect->width),
                                                      static_cast<double>(info->rect->height)};
  expected.value = "The quick brown fox";
  expected.is_enabled = true;
  expected.process_id = f->pid();
  expected.process_name = std::filesystem::path(ORBITANE_UIA_FIXTURE).filename().string();
  // The path is expected in canonical form, with symbolic links resolved, while the name is the
  // last component of the path as configured.
  expected.process_path = std::filesystem::canonical(ORBITANE_UIA_FIXTURE).string();
  expected.window_title = "Record Fixture";
  expected.framework_id = "gtk";
  expected.selected_text = "【用户选中的内容】\nquick";
  expected.text_content = "The quick brown fox";
  // Comparing indented JSON makes a mismatch show up as a readable line-by-line difference.
  EXPECT_EQ(to_json(parse_element_info(a, story)).dump(1), to_json(expected).dump(1));
}

// A password field's text reaches no field of the record (it goes on to the language model).
TEST_F(ContextRecordDesktop, APasswordFieldGivesNoText) {
  auto f = fixture({.title = "Login Fixture", .scenes = {"password=hunter2-secret"}});
  ASSERT_NE(f, nullptr);
  Automation a{*tree_, *processes_};
  auto field = find("secret-entry");
  ASSERT_NE(field, nullptr);
  auto r = parse_element_info(a, field);
  // Shows that the entry itself was read; an empty record would pass the next check without
  // proving anything.
  EXPECT_EQ(r.automation_id, "secret-entry");
  EXPECT_FALSE(r.value || r.selected_text || r.text_content);
  auto root = tree_->root();
  ASSERT_TRUE(root);
  auto frame = tree_->find_all(*root, platform::Scope::children, {}, 0);
  ASSERT_TRUE(frame);
  // The elements above the entry count too, because a record can gather text from descendants.
  // Searching the whole JSON for the first part of the password covers every field and also
  // catches a shortened copy.
  for (const auto& w : *frame) {
    EXPECT_EQ(to_json(parse_element_info(a, w)).dump().find("hunter2"), std::string::npos);
  }
}

TEST_F(ContextRecordDesktop, AFixtureThatExitsMidCallStillGivesARecord) {
  // Count the calls of one whole build first, then kill the fixture before several of them.
  int total = 0;
  {
    auto f = fixture({.title = "Dying Fixture", .scenes = {"check", "labels=30"}});
    ASSERT_NE(f, nullptr);
    auto pane = find("label-pane");
    ASSERT_NE(pane, nullptr);
    // With -1 the fixture lives on, and only the number of calls is taken.
    DyingTree counting(*tree_, *f, -1, pane);
    Automation a{counting, *processes_};
    auto r = parse_element_info(a, pane);
    ASSERT_TRUE(r.children_summary);
    // The scene has 30 labels, and the summary stops at 15.
    EXPECT_EQ(r.children_summary->size(), 15u);
    total = counting.calls();
  }
  // Above 4, total / 2 is at least 2, so only the first entry of the list below takes the branch
  // for kill_at 1.
  ASSERT_GT(total, 4);
  for (int kill_at : {1, 2, total / 2, total}) {
    // Each round needs its own fixture, since the previous one was killed. Title and scenes match
    // the counting run, so that total still fits.
    auto f = fixture({.title = "Dying Fixture", .scenes = {"check", "labels=30"}});
    ASSERT_NE(f, nullptr);
    auto pane = find("label-pane");
    ASSERT_NE(pane, nullptr);
    // The pane is found through the plain tree beforehand; only the calls of the record build are
    // numbered.
    DyingTree dying(*tree_, *f, kill_at, pane);
    Automation a{dying, *processes_};
    auto r = parse_element_info(a, pane);
    if (kill_at == 1) {
      // When the very first read fails there is no identity: the strings are empty, the control
      // type is number 0, and the unset fields do not appear in the JSON.
      EXPECT_EQ(to_json(r).dump(), R"({"name":"","class_name":"","control_type":"Control_0","automation_id":""})");
    } else {
      // The identity comes from the first call, so it survives a kill at any later one.
      EXPECT_EQ(r.automation_id, "label-pane") << kill_at;
      EXPECT_FALSE(r.children_summary) << kill_at;  // read last but one: after the fixture went
    }
  }
}

}  // namespace
}  // namespace orbitane::uia
