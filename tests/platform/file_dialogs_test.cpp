// The file dialogs' contract (platform/file_dialogs.hpp), held by the GTK file chooser on a private
// X desktop and by the scripted dialogs alike: the chosen path answered, a cancel answering nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/input.hpp"
#include "platform/linux/file_dialogs.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/file_dialogs.hpp"
#include "support/desktop_app.hpp"
#include "support/suite_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace orbitane::platform {
namespace {
using namespace std::chrono_literals;

// The person answers the stand-in by what the test queues for it.
struct SimKind : test::NoDesktop {
  std::shared_ptr<SimFileDialogs> sim = std::make_shared<SimFileDialogs>();
  std::shared_ptr<FileDialogs> dialogs = sim;
  Result<std::optional<std::vector<std::string>>> open_choosing(const FileDialogOptions& o, const std::filesystem::path& file) {
    sim->answer_paths({file.string()});
    return dialogs->open(o);
  }
  Result<std::optional<std::string>> save_cancelled(const FileDialogOptions& o) { return dialogs->save(o); }
};

// GTK keeps the display it opened for the life of the process: the process's one desktop for GTK.
// The chooser is answered through XTest as a person would.
struct GtkKind : test::ShellDesktop {
  std::shared_ptr<X11Display> display = x11_display({session->display()});
  std::shared_ptr<FileDialogs> dialogs = make_linux_file_dialogs(session->display());
  std::shared_ptr<Input> input = make_linux_input(display);

  bool shown(const std::string& title) { return test::wait_window_shown(session->display(), title); }
  void type(const std::string& text) {
    std::vector<InputEvent> ev;
    for (char c : text) ev.push_back(InputEvent::text(static_cast<char32_t>(c)));
    ASSERT_TRUE(input->send(ev));
  }
  void tap(NamedKey k) {
    std::vector<InputEvent> ev = {InputEvent::key_down(Key::of(k)), InputEvent::key_up(Key::of(k))};
    ASSERT_TRUE(input->send(ev));
  }
  Result<std::optional<std::vector<std::string>>> open_choosing(const FileDialogOptions& o, const std::filesystem::path& file) {
    auto answer = std::async(std::launch::async, [&] { return dialogs->open(o); });
    EXPECT_TRUE(shown(o.title));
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
      EXPECT_TRUE(input->send(ctrl_l));
      std::this_thread::sleep_for(300ms * test::kSlowdown);
      EXPECT_TRUE(input->send(ctrl_a));
      type(file.string());
      std::this_thread::sleep_for(200ms * test::kSlowdown);
      tap(NamedKey::enter);
      answered = answer.wait_for(3s * test::kSlowdown) == std::future_status::ready;
    }
    if (!answered) {
      tap(NamedKey::escape);  // the dialog must go, or the answer is waited for for ever
      tap(NamedKey::escape);
      ADD_FAILURE() << "the chooser did not answer";
    }
    return answer.get();
  }
  Result<std::optional<std::string>> save_cancelled(const FileDialogOptions& o) {
    auto answer = std::async(std::launch::async, [&] { return dialogs->save(o); });
    EXPECT_TRUE(shown(o.title));
    std::this_thread::sleep_for(300ms * test::kSlowdown);
    tap(NamedKey::escape);
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  }
};

template <class Kind>
class FileDialogsContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  Kind kind_;
  test::TempDir dir_;
};

using Kinds = ::testing::Types<SimKind, GtkKind>;
TYPED_TEST_SUITE(FileDialogsContract, Kinds);

TYPED_TEST(FileDialogsContract, TheChooserAnswersTheChosenPath) {
  const auto file = this->dir_.path() / "chosen.txt";
  std::ofstream(file) << "x";
  auto r = this->kind_.open_choosing({.title = "Pick a file"}, file);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (std::vector<std::string>{file.string()}));
}

TYPED_TEST(FileDialogsContract, CancellingTheChooserAnswersNothing) {
  auto r = this->kind_.save_cancelled({.title = "Save it", .default_path = "out.md"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace orbitane::platform
