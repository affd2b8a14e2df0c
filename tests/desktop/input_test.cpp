// Keyboard and mouse commands on the sim input service: key names, the batches each command sends,
// refused and cut batches, and the texts.
#include "desktop/input.hpp"

#include <gtest/gtest.h>

#include "platform/sim/input.hpp"

namespace orbitane::desktop {
namespace {

using platform::InputEvent;
using platform::NamedKey;
using platform::SimInput;
using Batches = std::vector<std::vector<InputEvent>>;

InputKey named(NamedKey k) { return InputKey::of(k); }
InputKey ch(char32_t c) { return InputKey::of(c); }
// Press and release travel in one batch here, while the modifiers of a shortcut are each sent in a
// batch of their own.
std::vector<InputEvent> click(InputKey k) { return {InputEvent::key_down(k), InputEvent::key_up(k)}; }

class InputCommands : public ::testing::Test {
 protected:
  SimInput in_;
  DesktopSettings settings_;
};

TEST(KeyNames, TableAndSingleCharacters) {
  // Names from the table match in any letter case, and several names may lead to one key, as "Esc"
  // and "ESCAPE" do.
  EXPECT_EQ(key_from_name("CTRL"), named(NamedKey::control));
  EXPECT_EQ(key_from_name("Control"), named(NamedKey::control));
  EXPECT_EQ(key_from_name("Esc"), named(NamedKey::escape));
  EXPECT_EQ(key_from_name("ESCAPE"), named(NamedKey::escape));
  EXPECT_EQ(key_from_name("F10"), named(NamedKey::f10));
  EXPECT_EQ(key_from_name("command"), named(NamedKey::meta));
  EXPECT_EQ(key_from_name("PageDown"), named(NamedKey::page_down));
  // A single character keeps its case, unlike the table names: "A" and "a" are different keys.
  EXPECT_EQ(key_from_name("A"), ch(U'A'));
  EXPECT_EQ(key_from_name("a"), ch(U'a'));
  EXPECT_EQ(key_from_name(" "), ch(U' '));
  // Names are not trimmed, so " tab" is unknown although "tab" is a key. The accented letter is
  // one character on screen but more than one byte in UTF-8, and it is refused as well.
  for (std::string_view unknown : {"ab", "f13", "", "é", " tab", "insert"}) {
    EXPECT_FALSE(key_from_name(unknown).has_value()) << unknown;
  }
  EXPECT_EQ(button_from_name("Right"), MouseButton::right);
  EXPECT_EQ(button_from_name("MIDDLE"), MouseButton::middle);
  // A misspelt or empty button name gives the left button instead of an error, so callers get no
  // sign of the mistake.
  EXPECT_EQ(button_from_name("rigth"), MouseButton::left);
  EXPECT_EQ(button_from_name(""), MouseButton::left);
}

TEST_F(InputCommands, ShortcutPressesInOrderAndReleasesInReverse) {
  ASSERT_TRUE(input_shortcut(in_, {"ctrl", "SHIFT"}, "esc"));
  // The base key is clicked while both modifiers are down. Two modifiers therefore make five
  // batches: two presses, one click and two releases.
  EXPECT_EQ(in_.batches(), (Batches{{InputEvent::key_down(named(NamedKey::control))},
                                    {InputEvent::key_down(named(NamedKey::shift))},
                                    click(named(NamedKey::escape)),
                                    {InputEvent::key_up(named(NamedKey::shift))},
                                    {InputEvent::key_up(named(NamedKey::control))}}));
  in_.clear();
  ASSERT_TRUE(input_shortcut(in_, {}, "v"));
  EXPECT_EQ(in_.batches(), (Batches{click(ch(U'v'))}));
  in_.clear();
  // "ctrl" is valid here, yet nothing is sent: all names are looked up before the first press.
  // Otherwise an unknown name could leave Control held down.
  EXPECT_EQ(input_shortcut(in_, {"ctrl", "bogus"}, "v").error(), "Unsupported modifier: bogus");
  EXPECT_EQ(input_shortcut(in_, {"ctrl"}, "Bogus").error(), "Unsupported base key: Bogus");
  EXPECT_TRUE(in_.batches().empty());
  // A refused press is not reported and the rest still runs.
  in_.accept_at_most(0);
  EXPECT_TRUE(input_shortcut(in_, {"alt"}, "f4"));
  // The sim records refused batches too, so Alt down, the F4 click and Alt up count as 3 although
  // none was accepted.
  EXPECT_EQ(in_.batches().size(), 3u);
}

TEST_F(InputCommands, KeyTapAndHeldKeys) {
  ASSERT_TRUE(input_key_tap(in_, "pageup"));
  EXPECT_EQ(in_.batches(), (Batches{click(named(NamedKey::page_up))}));
  // Only the full name is in the table; the short form is an error, not an alias.
  EXPECT_EQ(input_key_tap(in_, "pgup").error(), "Unsupported key: pgup");

  in_.clear();
  // The action matches in any letter case. A press sends no release, so the caller must send one
  // later.
  ASSERT_TRUE(input_hold_key(in_, "shift", "Press"));
  EXPECT_EQ(in_.events(), (std::vector{InputEvent::key_down(named(NamedKey::shift))}));  // still down after
  ASSERT_TRUE(input_hold_key(in_, "shift", "release"));
  EXPECT_EQ(in_.events().back(), InputEvent::key_up(named(NamedKey::shift)));
  EXPECT_EQ(input_hold_key(in_, "shift", "hold").error(), R"(不支持的 action: "hold"，只支持 "press" 或 "release")");
  // Both the key and the action are wrong here and the key is reported, so the key is checked
  // first.
  EXPECT_EQ(input_hold_key(in_, "bogus", "hold").error(), R"(不支持的键名: "bogus"，支持: shift/ctrl/alt/win/enter/tab/space 等)");
  // The two events are the earlier press and release; the calls with bad arguments added none.
  EXPECT_EQ(in_.events().size(), 2u);
}

TEST_F(InputCommands, MouseButtonsWheelAndMoves) {
  ASSERT_TRUE(input_mouse_click(in_, "Right"));
  ASSERT_TRUE(input_mouse_click(in_, "rigth"));
  EXPECT_EQ(in_.batches(),
            (Batches{{InputEvent::button_down(MouseButton::right), InputEvent::button_up(MouseButton::right)},
                     {InputEvent::button_down(MouseButton::left), InputEvent::button_up(MouseButton::left)}}));
  in_.clear();
  // Positive wheel values scroll up. "up" in any letter case passes the amount on as it is, so -1
  // scrolls down. Every other direction in the table negates it: "sideways" with 2 gives -2. An
  // amount of 0 still sends an event.
  for (auto [dir, amount] : std::vector<std::pair<std::string, int>>{{"up", 3}, {"down", 3}, {"Up", 3}, {"sideways", 2},
                                                                     {"up", -1}, {"up", 0}}) {
    ASSERT_TRUE(input_mouse_scroll(in_, dir, amount));
  }
  EXPECT_EQ(in_.events(), (std::vector{InputEvent::wheel(3), InputEvent::wheel(-3), InputEvent::wheel(3),
                                       InputEvent::wheel(-2), InputEvent::wheel(-1), InputEvent::wheel(0)}));
  in_.clear();
  ASSERT_TRUE(input_mouse_double_click(in_, settings_, "middle"));
  // Each click is a batch of its own, so a double click makes two.
  EXPECT_EQ(in_.batches().size(), 2u);
  in_.clear();
  // Negative coordinates are passed on unchanged, as a desktop may extend to the left of its main
  // screen.
  ASSERT_TRUE(input_mouse_move(in_, -1500, 20));
  EXPECT_EQ(in_.events(), (std::vector{InputEvent::move(-1500, 20)}));
  // A move needs the screen's size, so an empty screen fails with a text of its own.
  in_.set_screen({0, 0, 0, 0});
  EXPECT_EQ(input_mouse_move(in_, 1, 1).error(), "simulating input failed: (could not get the dimensions of the screen)");
}

TEST_F(InputCommands, TypedTextIsOneBatchAndATabIsTypedOnce) {
  ASSERT_TRUE(input_type(in_, "a\tb\n"));
  // Four characters make four text events in a single batch. The tab and the newline go as text,
  // not as clicks of the named keys.
  EXPECT_EQ(in_.batches(), (Batches{{InputEvent::text(U'a'), InputEvent::text(U'\t'), InputEvent::text(U'b'),
                                     InputEvent::text(U'\n')}}));
  in_.clear();
  ASSERT_TRUE(input_type(in_, "x\r\n世🙂"));
  // The carriage return and newline pair becomes one newline. Events count code points, not bytes:
  // the emoji takes four bytes in UTF-8 but gives one event.
  EXPECT_EQ(in_.events(), (std::vector{InputEvent::text(U'x'), InputEvent::text(U'\n'), InputEvent::text(U'世'),
                                       InputEvent::text(U'🙂')}));
  in_.clear();
  // The explicit length is needed, since a string built from the bare literal would end at the
  // NUL.
  auto nul = input_type(in_, std::string("ab\0c", 4));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find("NUL"), std::string::npos);
  // The "ab" before the NUL was not sent either: the text is checked as a whole before any typing.
  EXPECT_TRUE(in_.batches().empty());
  // Refused typing is not reported.
  in_.set_failure("input.send", "blocked");
  EXPECT_TRUE(input_type(in_, "abc"));
  // Scrolling hides a failed send just as typing does, while clicks, taps and held keys report it.
  EXPECT_TRUE(input_mouse_scroll(in_, "up", 1));
}

TEST_F(InputCommands, RefusedAndCutBatchesGiveTheBackEndsText) {
  // A click has two events, so a limit of one cuts it after the press.
  in_.accept_at_most(1);
  EXPECT_EQ(input_key_tap(in_, "a").error(),
            "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)");
  EXPECT_EQ(input_mouse_click(in_, "left").error(),
            "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)");
  in_.accept_at_most(std::nullopt);
  // With the limit lifted, the cause set here appears inside the same brackets as the text for a
  // cut batch.
  in_.set_failure("input.send", "the display is gone");
  EXPECT_EQ(input_mouse_click(in_, "left").error(), "simulating input failed: (the display is gone)");
  EXPECT_EQ(input_hold_key(in_, "ctrl", "press").error(), "simulating input failed: (the display is gone)");
  // A failed first click ends the double click: no second one.
  in_.clear_failures();
  // The earlier batches are dropped so that the count below covers the double click alone.
  in_.clear();
  in_.accept_at_most(1);
  EXPECT_FALSE(input_mouse_double_click(in_, settings_, "left"));
  EXPECT_EQ(in_.batches().size(), 1u);
}

TEST_F(InputCommands, RawCommands) {
  in_.set_screen({0, 0, 3840, 1080});
  EXPECT_TRUE(cmd_mouse_move_absolute(in_, 1920, 540).value());
  EXPECT_EQ(in_.events(), (std::vector{InputEvent::move(1920, 540)}));
  in_.accept_at_most(0);
  // The raw commands answer with fixed texts of their own and leave out the back end's cause.
  EXPECT_EQ(cmd_mouse_move_absolute(in_, 1, 1).error(), "模拟鼠标移动失败");
  // The button name is repeated in the error just as the caller wrote it.
  EXPECT_EQ(cmd_mouse_click(in_, "Right").error(), "鼠标 Right 点击注入失败");
  EXPECT_EQ(cmd_keyboard_type_text(in_, "ab").error(), "键盘文本注入失败");
  in_.accept_at_most(std::nullopt);
  in_.clear();
  EXPECT_TRUE(cmd_mouse_click(in_, "right").value());
  // This command compares the button name exactly, so "Right" clicks the left button, whereas
  // input_mouse_click accepts it as right.
  EXPECT_TRUE(cmd_mouse_click(in_, "Right").value());
  EXPECT_EQ(in_.batches(),
            (Batches{{InputEvent::button_down(MouseButton::right), InputEvent::button_up(MouseButton::right)},
                     {InputEvent::button_down(MouseButton::left), InputEvent::button_up(MouseButton::left)}}));
  in_.clear();
  // Empty text succeeds without sending even an empty batch.
  EXPECT_TRUE(cmd_keyboard_type_text(in_, "").value());
  EXPECT_TRUE(in_.batches().empty());
  EXPECT_TRUE(cmd_keyboard_type_text(in_, "a\nb🙂").value());
  EXPECT_EQ(in_.events().size(), 4u);
  // A width of zero is enough to refuse the move, even though the height is still valid. The text
  // differs from that of a refused move.
  in_.set_screen({0, 0, 0, 1080});
  EXPECT_EQ(cmd_mouse_move_absolute(in_, 1, 1).error(), "无法获取虚拟桌面尺寸");
}

}  // namespace
}  // namespace orbitane::desktop
