// The global shortcuts' contract (platform/global_shortcuts.hpp), held by key grabs on a private X
// server and by the memory combinations alike; before it, the texts that name combinations.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/global_shortcuts.hpp"
#include "platform/input.hpp"
#include "platform/linux/global_shortcuts.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/global_shortcuts.hpp"
#include "support/suite_desktop.hpp"

namespace orbitane::platform {
namespace {
using namespace std::chrono_literals;

TEST(ShortcutText, NamesOneCombinationWhateverItsSpelling) {
  EXPECT_EQ(parse_shortcut("Ctrl+Space"), (ShortcutKeys{4, 0x20}));
  EXPECT_EQ(parse_shortcut("alt+x"), parse_shortcut("Alt+X"));
  EXPECT_EQ(parse_shortcut("CommandOrControl+Shift+K"), (ShortcutKeys{5, 'k'}));
  EXPECT_EQ(parse_shortcut("Super+F12"), (ShortcutKeys{64, 0xffc9}));
  EXPECT_EQ(parse_shortcut("Ctrl++"), (ShortcutKeys{4, '+'}));
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "Ctrl"sv, "Ctrl+"sv, "Ctrl+X+Y"sv, "X+Ctrl"sv, "Ctrl+F25"sv, "Ctrl+Pause"sv, "Ctrl+é"sv,
                               std::string_view("Ctrl+\0", 6)}) {
    EXPECT_FALSE(parse_shortcut(bad)) << bad;
  }
}

struct SimKind : test::NoDesktop {
  std::shared_ptr<SimGlobalShortcuts> sim = std::make_shared<SimGlobalShortcuts>();
  std::shared_ptr<GlobalShortcuts> shortcuts = sim;
  // Ctrl+Alt+<c> pressed and let go.
  void press(char c) { sim->press(std::string("Ctrl+Alt+") + c); }
  // Another program takes the combination.
  void taken(const std::string& shortcut) { sim->take(shortcut); }
};

// Key grabs on an X server of the suite's own (no window manager, no bus needed), pressed through
// XTest as a person does.
struct X11Kind : test::SuiteDesktop<X11Kind> {
  static test::DesktopSession::Options options() { return test::DesktopSession::x_only(); }
  std::shared_ptr<X11Display> display = x11_display({session->display()});
  std::shared_ptr<GlobalShortcuts> shortcuts = make_linux_global_shortcuts(display);
  std::shared_ptr<Input> input = make_linux_input(display);
  std::shared_ptr<GlobalShortcuts> other;
  void press(char c) {
    std::vector<InputEvent> ev = {InputEvent::key_down(Key::of(NamedKey::control)), InputEvent::key_down(Key::of(NamedKey::alt)),
                                  InputEvent::key_down(Key::of(char32_t(c))),        InputEvent::key_up(Key::of(char32_t(c))),
                                  InputEvent::key_up(Key::of(NamedKey::alt)),      InputEvent::key_up(Key::of(NamedKey::control))};
    ASSERT_TRUE(input->send(ev));
  }
  void taken(const std::string& shortcut) {
    other = make_linux_global_shortcuts(x11_display({session->display()}));
    ASSERT_TRUE(other->register_shortcut(shortcut, [](ShortcutState) {}));
  }
};

template <class Kind>
class GlobalShortcutsContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  static void TearDownTestSuite() { Kind::tear_down(); }
  void TearDown() override { kind_.shortcuts->unregister_all(); }
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, X11Kind>;
TYPED_TEST_SUITE(GlobalShortcutsContract, Kinds);

// What the handlers of a test have seen, by combination, in order.
class Seen {
 public:
  ShortcutHandler handler(char c) {
    return [this, c](ShortcutState s) {
      std::lock_guard lk(mu_);
      seen_.emplace_back(c, s);
      cv_.notify_all();
    };
  }
  // Waits until `n` calls have come (or a while has passed) and answers them all.
  std::vector<std::pair<char, ShortcutState>> at_least(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<char, ShortcutState>> seen_;
};

// A press comes as pressed then released; given back, the combination reaches nothing (seen by a
// second combination pressed after it, whose calls come only after any of the first).
TYPED_TEST(GlobalShortcutsContract, APressFiresPressedAndReleasedUntilGivenBack) {
  GlobalShortcuts& sc = *this->kind_.shortcuts;
  Seen seen;
  ASSERT_TRUE(sc.register_shortcut("Ctrl+Alt+K", seen.handler('k')));
  EXPECT_TRUE(sc.is_registered("control+alt+k"));
  auto again = sc.register_shortcut("CommandOrControl+Alt+k", seen.handler('k'));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "CommandOrControl+Alt+k is already registered");
  this->kind_.press('k');
  using P = std::vector<std::pair<char, ShortcutState>>;
  EXPECT_EQ(seen.at_least(2), (P{{'k', ShortcutState::pressed}, {'k', ShortcutState::released}}));
  ASSERT_TRUE(sc.unregister("ctrl+alt+K"));
  EXPECT_FALSE(sc.is_registered("Ctrl+Alt+K"));
  ASSERT_TRUE(sc.unregister("Ctrl+Alt+K"));  // not held: no error
  ASSERT_TRUE(sc.register_shortcut("Ctrl+Alt+L", seen.handler('l')));
  this->kind_.press('k');
  this->kind_.press('l');
  EXPECT_EQ(seen.at_least(4), (P{{'k', ShortcutState::pressed},
                                 {'k', ShortcutState::released},
                                 {'l', ShortcutState::pressed},
                                 {'l', ShortcutState::released}}));
}

TYPED_TEST(GlobalShortcutsContract, TextsNamingNoCombinationAndCombinationsOfOthersAreRefused) {
  GlobalShortcuts& sc = *this->kind_.shortcuts;
  auto bad = sc.register_shortcut("Ctrl+Nothing", [](ShortcutState) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid shortcut \"Ctrl+Nothing\"");
  EXPECT_FALSE(sc.unregister("Ctrl+Nothing"));
  EXPECT_FALSE(sc.is_registered("Ctrl+Nothing"));
  this->kind_.taken("Ctrl+Alt+J");
  auto st = sc.register_shortcut("Ctrl+Alt+J", [](ShortcutState) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Ctrl+Alt+J is taken by another program");
  EXPECT_FALSE(sc.is_registered("Ctrl+Alt+J"));
  // A refusal takes nothing: other combinations are still free.
  EXPECT_TRUE(sc.register_shortcut("Ctrl+Alt+H", [](ShortcutState) {}));
}

// What is the grabs' own: a combination given back by the other program can be taken.
class X11Shortcuts : public GlobalShortcutsContract<X11Kind> {};

TEST_F(X11Shortcuts, ACombinationAnotherProgramGaveBackCanBeTaken) {
  kind_.taken("Ctrl+Alt+J");
  ASSERT_FALSE(kind_.shortcuts->register_shortcut("Ctrl+Alt+J", [](ShortcutState) {}));
  kind_.other->unregister_all();
  EXPECT_TRUE(kind_.shortcuts->register_shortcut("Ctrl+Alt+J", [](ShortcutState) {}));
}

}  // namespace
}  // namespace orbitane::platform
