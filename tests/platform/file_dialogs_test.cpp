// The GTK file chooser on a private X desktop, answered through XTest as a person would.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/input.hpp"
#include "platform/linux/file_dialogs.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_app.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace orbitane::platform {
namespace {
using namespace std::chrono_literals;

// GTK keeps the display it opened for the life of the process: these tests use the process's one
// desktop for GTK.
class GtkFileDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* session = test::desktop_shell_session(&why);
    ASSERT_NE(session, nullptr) << why;
    auto d = x11_display({session->display()});
    dialogs_ = make_linux_file_dialogs(session->display());
    input_ = make_linux_input(d);
    windows_ = make_linux_top_level_windows(d);
  }
  // Waits for the dialog titled `title` to show.
  bool shown(const std::string& title) {
    for (int i = 0; i < 1000; ++i) {
      if (auto all = windows_->list()) {
        for (const auto& w : *all) {
          if (w.title == title && w.visible) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void type(const std::string& text) {
    std::vector<InputEvent> ev;
    for (char c : text) ev.push_back(InputEvent::text(static_cast<char32_t>(c)));
    ASSERT_TRUE(input_->send(ev));
  }
  void tap(NamedKey k) {
    std::vector<InputEvent> ev = {InputEvent::key_down(Key::of(k)), InputEvent::key_up(Key::of(k))};
    ASSERT_TRUE(input_->send(ev));
  }
  std::shared_ptr<FileDialogs> dialogs_;
  std::shared_ptr<Input> input_;
  std::shared_ptr<TopLevelWindows> windows_;
  test::TempDir dir_;
};

TEST_F(GtkFileDialogs, TheChooserAnswersThePathTypedIntoIt) {
  const auto file = dir_.path() / "chosen.txt";
  std::ofstream(file) << "x";
  auto answer = std::async(std::launch::async, [&] { return dialogs_->open({.title = "Pick a file"}); });
  ASSERT_TRUE(shown("Pick a file"));
  // The chooser takes the keyboard a moment after it is mapped, later on a loaded machine: keys
  // sent before then are lost, so the steps are made again until it answers. Ctrl+L opens (or
  // focuses) its location field, Ctrl+A lets the path typed replace what an earlier try left.
  std::vector<InputEvent> ctrl_l = {InputEvent::key_down(Key::of(NamedKey::control)), InputEvent::key_down(Key::of(U'l')),
                                    InputEvent::key_up(Key::of(U'l')), InputEvent::key_up(Key::of(NamedKey::control))};
  std::vector<InputEvent> ctrl_a = {InputEvent::key_down(Key::of(NamedKey::control)), InputEvent::key_down(Key::of(U'a')),
                                    InputEvent::key_up(Key::of(U'a')), InputEvent::key_up(Key::of(NamedKey::control))};
  bool answered = false;
  for (int attempt = 0; attempt < 8 && !answered; ++attempt) {
    std::this_thread::sleep_for(300ms * test::kSlowdown);
    ASSERT_TRUE(input_->send(ctrl_l));
    std::this_thread::sleep_for(300ms * test::kSlowdown);
    ASSERT_TRUE(input_->send(ctrl_a));
    type(file.string());
    std::this_thread::sleep_for(200ms * test::kSlowdown);
    tap(NamedKey::enter);
    answered = answer.wait_for(3s * test::kSlowdown) == std::future_status::ready;
  }
  if (!answered) {
    tap(NamedKey::escape);  // the dialog must go, or the answer is waited for for ever
    tap(NamedKey::escape);
    FAIL() << "the chooser did not answer";
  }
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (std::vector<std::string>{file.string()}));
}

TEST_F(GtkFileDialogs, CancellingTheChooserAnswersNothing) {
  auto answer = std::async(std::launch::async, [&] { return dialogs_->save({.title = "Save it", .default_path = "out.md"}); });
  ASSERT_TRUE(shown("Save it"));
  std::this_thread::sleep_for(300ms * test::kSlowdown);
  tap(NamedKey::escape);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace orbitane::platform
