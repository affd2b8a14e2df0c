// Named to run after the suites that need a process not yet connected to the accessibility bus.
// The accessibility tree's contract (platform/accessibility.hpp), held by AT-SPI over a GTK window
// on the test desktop and by the scripted tree alike. Both show the same window: an entry holding
// "typed", a checked check box, a list of three rows with the second selected, a text view with
// "quick" selected and an OK button.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/accessibility.hpp"
#include "support/atspi_session.hpp"

namespace orbitane::platform {
namespace {

namespace field = element_field;

std::string title() {
  return std::string("Contract ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct AtspiKind {
  std::shared_ptr<Accessibility> tree;
  std::unique_ptr<test::UiaFixture> fixture;
  Element window;
  bool start() {
    auto s = test::shared_atspi_session();
    EXPECT_TRUE(s) << s.error();
    if (!s) return false;
    auto windows = make_linux_top_level_windows(x11_display({(*s)->display()}));
    tree = make_linux_accessibility(windows, {.call_timeout = std::chrono::seconds(5)});
    fixture = test::visible_fixture(**s, *tree, {.title = title(), .scenes = {"buttons", "entry=typed", "check", "list", "text"}});
    if (!fixture) return false;
    auto w = fixture->wait_visible(*tree);
    if (w) window = *w;
    return w.has_value();
  }
};

struct SimKind {
  std::shared_ptr<SimAccessibility> sim = make_sim_accessibility();
  std::shared_ptr<Accessibility> tree = sim;
  SimAccessibility::NodeId window_id = 0;
  Element window;
  bool start() {
    using S = SimElement;
    namespace ct = control_type;
    window_id = sim->add(SimAccessibility::kDesktop,
                         S{.info = {.name = title(), .control_type = ct::window, .rect = ElementRect{100, 100, 400, 300},
                                    .process_id = 4242, .framework = "gtk", .enabled = true}});
    auto add = [&](SimAccessibility::NodeId parent, S e) {
      e.info.process_id = 4242;
      e.info.framework = "gtk";
      e.info.enabled = true;
      return sim->add(parent, std::move(e));
    };
    add(window_id, S{.info = {.name = "OK", .automation_id = "ok-button", .control_type = ct::button,
                              .rect = ElementRect{110, 110, 80, 30}},
                     .actions = {"click"}});
    add(window_id, S{.info = {.automation_id = "url-entry", .control_type = ct::edit, .rect = ElementRect{110, 150, 200, 30}},
                     .value = "typed", .text = "typed"});
    add(window_id, S{.info = {.name = "Remember me", .automation_id = "remember-check", .control_type = ct::check_box,
                              .rect = ElementRect{110, 190, 200, 30}, .toggle = ToggleState::on},
                     .actions = {"click"}});
    auto list = add(window_id, S{.info = {.automation_id = "fruit-list", .control_type = ct::list,
                                          .rect = ElementRect{110, 230, 200, 90}}});
    std::vector<SimAccessibility::NodeId> rows;
    for (int i = 0; i < 3; ++i) {
      rows.push_back(add(list, S{.info = {.control_type = ct::list_item, .rect = ElementRect{110, 230 + 30 * i, 200, 30}}}));
    }
    sim->set_selected(list, {rows[1]});
    add(window_id, S{.info = {.automation_id = "story", .control_type = ct::edit, .rect = ElementRect{110, 330, 200, 60}},
                     .text = "The quick brown fox", .selected_texts = {"quick"}});
    auto r = tree->root();
    auto kids = tree->children(*r);
    window = kids->back();
    return true;
  }
};

template <class Kind>
class AccessibilityContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kind_.start()); }
  Accessibility& tree() { return *kind_.tree; }
  // The one element below the window with that automation id.
  Element find(const std::string& id) {
    auto r = tree().find_all(kind_.window, Scope::descendants, {.automation_id = id}, 0);
    EXPECT_TRUE(r && r->size() == 1) << id << ": " << (r ? std::to_string(r->size()) : r.error());
    return r && r->size() == 1 ? r->front() : nullptr;
  }
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, AtspiKind>;
TYPED_TEST_SUITE(AccessibilityContract, Kinds);

// The desktop has no parent and holds the top-level windows; a window's parent is the desktop.
TYPED_TEST(AccessibilityContract, TheDesktopHoldsTheWindows) {
  auto& t = this->tree();
  auto root = t.root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(t.parent(*root).value(), std::nullopt);
  auto desktop = t.describe(*root, field::all);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->name, "Desktop");
  auto windows = t.children(*root);
  ASSERT_TRUE(windows) << windows.error();
  auto names = t.describe_all(*windows, field::name);
  EXPECT_TRUE(std::ranges::any_of(names, [](const auto& n) { return n && n->name == title(); }));
  auto parent = t.parent(this->kind_.window);
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ(t.describe(**parent, field::name).value().name, "Desktop");
  auto info = t.describe(this->kind_.window, field::all);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, title());
  EXPECT_GT(info->process_id, 0u);
}

// describe() reads the fields asked for; the others keep their defaults (the control type is
// always read: it tells whether the element is still there).
TYPED_TEST(AccessibilityContract, DescribeReadsTheFieldsAskedFor) {
  auto check = this->find("remember-check");
  ASSERT_NE(check, nullptr);
  auto all = this->tree().describe(check, field::all);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->name, "Remember me");
  EXPECT_EQ(all->control_type, control_type::check_box);
  EXPECT_EQ(all->toggle, ToggleState::on);
  EXPECT_TRUE(all->enabled);
  EXPECT_TRUE(all->rect);
  EXPECT_GT(all->process_id, 0u);
  EXPECT_FALSE(all->framework.empty());
  auto name_only = this->tree().describe(check, field::name);
  ASSERT_TRUE(name_only);
  EXPECT_EQ(name_only->name, "Remember me");
  EXPECT_EQ(name_only->control_type, control_type::check_box);
  EXPECT_TRUE(name_only->automation_id.empty());
  EXPECT_FALSE(name_only->rect);
  EXPECT_EQ(name_only->process_id, 0u);
  EXPECT_TRUE(name_only->framework.empty());
  EXPECT_FALSE(name_only->enabled);
  EXPECT_FALSE(name_only->toggle);
}

TYPED_TEST(AccessibilityContract, ValuesTextsAndSelections) {
  auto& t = this->tree();
  auto entry = this->find("url-entry");
  auto story = this->find("story");
  auto list = this->find("fruit-list");
  ASSERT_TRUE(entry && story && list);
  EXPECT_EQ(t.value(entry).value(), "typed");
  EXPECT_EQ(t.text(story).value(), "The quick brown fox");
  EXPECT_EQ(t.selected_texts(story).value(), std::vector<std::string>{"quick"});
  EXPECT_EQ(t.selected_texts(entry).value(), std::vector<std::string>{});
  auto rows = t.children(list);
  ASSERT_TRUE(rows && rows->size() == 3);
  auto selected = t.selected_children(list);
  ASSERT_TRUE(selected && selected->size() == 1);
  auto parent = t.parent(entry);
  ASSERT_TRUE(parent && *parent);
}

// find_all stops at the limit and count_all counts what it would find without one; children
// holds only the direct ones.
TYPED_TEST(AccessibilityContract, SearchesHonourScopeAndLimit) {
  auto& t = this->tree();
  const Condition edits{.control_type = control_type::edit};
  auto all = t.find_all(this->kind_.window, Scope::descendants, edits, 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 2u);  // the entry and the text view
  EXPECT_EQ(t.find_all(this->kind_.window, Scope::descendants, edits, 1).value().size(), 1u);
  EXPECT_EQ(t.count_all(this->kind_.window, Scope::descendants, edits).value(), 2u);
  auto root = t.root();
  ASSERT_TRUE(root);
  EXPECT_EQ(t.find_all(*root, Scope::children, {.automation_id = "url-entry"}, 0).value().size(), 0u);
}

// The deepest element at a point; nothing where no window is.
TYPED_TEST(AccessibilityContract, ElementAtAPoint) {
  auto& t = this->tree();
  auto entry = this->find("url-entry");
  ASSERT_NE(entry, nullptr);
  auto rect = t.describe(entry, field::rect);
  ASSERT_TRUE(rect && rect->rect);
  auto at = t.element_at(rect->rect->x + rect->rect->width / 2, rect->rect->y + rect->rect->height / 2);
  ASSERT_TRUE(at && *at) << (at ? "nothing there" : at.error());
  EXPECT_EQ(t.describe(**at, field::automation_id).value().automation_id, "url-entry");
  auto none = t.element_at(-50, -50);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
}

// Actions by index; an index past the list fails.
TYPED_TEST(AccessibilityContract, ActionsByIndex) {
  auto& t = this->tree();
  auto ok = this->find("ok-button");
  ASSERT_NE(ok, nullptr);
  auto names = t.actions(ok);
  ASSERT_TRUE(names) << names.error();
  auto click = std::ranges::find(*names, "click");
  ASSERT_NE(click, names->end());
  EXPECT_TRUE(t.do_action(ok, static_cast<std::size_t>(click - names->begin())));
  EXPECT_FALSE(t.do_action(ok, names->size()));
}

}  // namespace
}  // namespace orbitane::platform
