// The clipboard commands on the sim clipboard: texts, the retries while another program holds it,
// the paste keys and file lists.
#include "desktop/clipboard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/clipboard.hpp"
#include "platform/sim/input.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {

using platform::InputEvent;
using platform::NamedKey;

// The failing writes below put their own prefix before this text, so each comparison covers both
// the prefix and the shared ending.
constexpr const char* kHeld = "The native clipboard is not accessible due to being held by another party.";

class ClipboardCommands : public ::testing::Test {
 protected:
  // The tests that use up the retries wait between tries; a pause of one millisecond keeps those
  // waits short.
  void SetUp() override { settings_.clipboard_retry_pause = std::chrono::milliseconds(1); }
  // Refused calls are counted too, which makes the retries visible: five refusals and one success
  // give 6.
  std::size_t calls() const { return clip_.calls().size(); }

  platform::SimClipboard clip_;
  platform::SimInput in_;
  DesktopSettings settings_;
};

TEST_F(ClipboardCommands, TextsRoundTrip) {
  EXPECT_EQ(cmd_clipboard_read_text(clip_, settings_), "");  // empty clipboard
  ASSERT_TRUE(cmd_clipboard_write_text(clip_, settings_, "你好"));
  EXPECT_EQ(cmd_clipboard_read_text(clip_, settings_), "你好");
  ASSERT_TRUE(cmd_clipboard_write_text(clip_, settings_, ""));
  // The stored text is checked directly, because the read command also answers "" when reading
  // fails and would not prove the write.
  EXPECT_EQ(clip_.text(), "");
  EXPECT_EQ(cmd_clipboard_read_text(clip_, settings_), "");
  // A text with NUL inside is read up to it.
  ASSERT_TRUE(clip_.write_text(std::string("ab\0cd", 5)));
  EXPECT_EQ(cmd_clipboard_read_text(clip_, settings_), "ab");
  // Files only: no text.
  std::vector<std::filesystem::path> files = {"/tmp/x"};
  ASSERT_TRUE(clip_.write_files(files));
  EXPECT_EQ(cmd_clipboard_read_text(clip_, settings_), "");
  // This getter keeps the error that the read command turns into empty text.
  EXPECT_EQ(clipboard_get_text(clip_, settings_).error(),
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
}

TEST_F(ClipboardCommands, HeldByAnotherProgramIsTriedSixTimes) {
  clip_.hold_for(5);
  ASSERT_TRUE(cmd_clipboard_write_text(clip_, settings_, "late"));
  EXPECT_EQ(calls(), 6u);
  // Six refusals use up all the tries. The count goes from 6 to 12, so there is no seventh try.
  clip_.hold_for(6);
  EXPECT_EQ(cmd_clipboard_write_text(clip_, settings_, "never").error(), std::string("设置剪贴板文本失败: ") + kHeld);
  EXPECT_EQ(calls(), 12u);
  clip_.hold_for(6);
  // A clipboard that stays held reads as empty text, so callers of this command cannot tell held
  // from empty.
  EXPECT_EQ(cmd_clipboard_read_text(clip_, settings_), "");
  clip_.hold_for(6);
  EXPECT_EQ(input_paste(clip_, in_, settings_, "x").error(), std::string("Failed to set clipboard: ") + kHeld);
  EXPECT_TRUE(in_.batches().empty());  // no key pressed
  // Neither failed write replaced the text from the first, successful one.
  EXPECT_EQ(clip_.text(), "late");

  // A failure other than a held clipboard gets an extra "Unknown error" part between the prefix
  // and the cause.
  clip_.set_failure("clipboard.write_text", "Could not place the specified text to the clipboard");
  EXPECT_EQ(cmd_clipboard_write_text(clip_, settings_, "x").error(),
            "设置剪贴板文本失败: Unknown error while interacting with the clipboard: Could not place the specified text "
            "to the clipboard");
}

TEST_F(ClipboardCommands, PastePlacesTheTextAndPressesControlV) {
  ASSERT_TRUE(input_paste(clip_, in_, settings_, "你好"));
  EXPECT_EQ(clip_.text(), "你好");
  auto ctrl = platform::Key::of(NamedKey::control), v = platform::Key::of(U'v');
  using Batches = std::vector<std::vector<InputEvent>>;
  // Control down, the V click and Control up are three separate batches, so the V click can be
  // refused while the release of Control is still sent.
  EXPECT_EQ(in_.batches(), (Batches{{InputEvent::key_down(ctrl)},
                                    {InputEvent::key_down(v), InputEvent::key_up(v)},
                                    {InputEvent::key_up(ctrl)}}));
  // The V click is refused: the command says so, and Control is let go all the same.
  in_.clear();
  // The single press of Control fits within this limit, but the V click has two events and does
  // not.
  in_.accept_at_most(1);
  EXPECT_EQ(input_paste(clip_, in_, settings_, "y").error(),
            "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)");
  EXPECT_EQ(in_.events().back(), InputEvent::key_up(ctrl));
}

TEST_F(ClipboardCommands, FilesAreTakenLiterally) {
  // An empty list succeeds without touching the clipboard, so whatever was there stays.
  EXPECT_TRUE(write_files_to_clipboard(clip_, settings_, {}));
  EXPECT_EQ(calls(), 0u);
  test::TempDir dir;
  // The first name holds a quote, brackets, a semicolon and a dollar sign, which a shell or a
  // wildcard match would interpret. It must arrive unchanged.
  std::vector<std::string> paths = {(dir / "it's; [x] $y.txt").string(), (dir / "plain").string()};
  for (const auto& p : paths) std::ofstream(p) << "x";
  ASSERT_TRUE(write_files_to_clipboard(clip_, settings_, paths));
  EXPECT_EQ(clip_.files(), (std::vector<std::filesystem::path>{paths[0], paths[1]}));
  // Expanded as a pattern, the second path would match the first file. Taken literally it does not
  // exist, and that one bad path fails the whole call before anything is written.
  auto missing = write_files_to_clipboard(clip_, settings_, {paths[0], (dir / "*.txt").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("Cannot find path '{}' because it does not exist.", (dir / "*.txt").string()));
  EXPECT_EQ(clip_.files().size(), 2u);  // unchanged
}

}  // namespace
}  // namespace orbitane::desktop
