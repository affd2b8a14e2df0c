// System-wide shortcuts as key grabs on a private X desktop, pressed through XTest.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/global_shortcuts.hpp"
#include "platform/input.hpp"
#include "platform/linux/global_shortcuts.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/global_shortcuts.hpp"
#include "support/desktop_test.hpp"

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

class X11Shortcuts : public test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    auto d = x11_display({session().display()});
    shortcuts_ = make_linux_global_shortcuts(d);
    input_ = make_linux_input(d);
  }
  // Ctrl+Alt+<c> pressed and let go, as a person does.
  void press(char32_t c) {
    std::vector<InputEvent> ev = {InputEvent::key_down(Key::of(NamedKey::control)), InputEvent::key_down(Key::of(NamedKey::alt)),
                                  InputEvent::key_down(Key::of(c)),                InputEvent::key_up(Key::of(c)),
                                  InputEvent::key_up(Key::of(NamedKey::alt)),      InputEvent::key_up(Key::of(NamedKey::control))};
    ASSERT_TRUE(input_->send(ev));
  }
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  std::shared_ptr<Input> input_;
};

TEST_F(X11Shortcuts, AKeyPressOfARegisteredCombinationFiresOnceThenNothingAfterUnregister) {
  std::mutex mu;
  std::vector<ShortcutState> got;
  ASSERT_TRUE(shortcuts_->register_shortcut("Ctrl+Alt+K", [&](ShortcutState s) {
    std::lock_guard lk(mu);
    got.push_back(s);
  }));
  EXPECT_TRUE(shortcuts_->is_registered("control+alt+k"));
  EXPECT_FALSE(shortcuts_->register_shortcut("Ctrl+Alt+K", [](ShortcutState) {}));
  press('k');
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  for (int i = 0; i < 300 && count() < 2; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<ShortcutState>{ShortcutState::pressed, ShortcutState::released}));
  }
  ASSERT_TRUE(shortcuts_->unregister("Ctrl+Alt+K"));
  EXPECT_FALSE(shortcuts_->is_registered("Ctrl+Alt+K"));
  press('k');
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(), 2u);
}

TEST_F(X11Shortcuts, AComboAnotherProgramHoldsIsRefused) {
  auto other = make_linux_global_shortcuts(x11_display({session().display()}));
  ASSERT_TRUE(other->register_shortcut("Ctrl+Alt+J", [](ShortcutState) {}));
  auto st = shortcuts_->register_shortcut("Ctrl+Alt+J", [](ShortcutState) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Ctrl+Alt+J is taken by another program");
  EXPECT_FALSE(shortcuts_->is_registered("Ctrl+Alt+J"));
  other->unregister_all();
  EXPECT_TRUE(shortcuts_->register_shortcut("Ctrl+Alt+J", [](ShortcutState) {}));
  shortcuts_->unregister_all();
}

}  // namespace
}  // namespace orbitane::platform
