// The message box's contract (platform/message_box.hpp), held by the GTK dialog on the process's
// private desktop, answered through XTest as a person would, and by the scripted box alike:
// Return chooses OK, Escape cancels.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/linux/message_box.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/message_box.hpp"
#include "support/desktop_app.hpp"
#include "support/suite_desktop.hpp"
#include "support/timing.hpp"

namespace orbitane::platform {
namespace {

using namespace std::chrono_literals;

struct SimKind : test::NoDesktop {
  std::shared_ptr<SimMessageBox> sim = make_sim_message_box();
  std::shared_ptr<MessageBox> box = sim;
  // The person's answer to the box about to show: true for Return, false for Escape.
  std::future<bool> ask(std::string title, bool press_return) {
    sim->set_answer(press_return);
    return std::async(std::launch::async, [this, title] { return box->confirm(title, "Go on?", MessageLevel::warning); });
  }
};

// GTK keeps the display it opened for the life of the process: the process's one desktop for GTK.
struct GtkKind : test::ShellDesktop {
  std::shared_ptr<X11Display> display = x11_display({session->display()});
  std::shared_ptr<MessageBox> box = make_linux_message_box({.display = session->display()});
  std::shared_ptr<Input> input = make_linux_input(display);

  bool shown(const std::string& title) { return test::wait_window_shown(session->display(), title); }
  // The box takes the keyboard a moment after it shows: the key is pressed again until it answers.
  std::future<bool> ask(std::string title, bool press_return) {
    auto answer = std::async(std::launch::async, [this, title] { return box->confirm(title, "Go on?", MessageLevel::warning); });
    EXPECT_TRUE(shown(title));
    const Key k = Key::of(press_return ? NamedKey::enter : NamedKey::escape);
    const InputEvent tap[] = {InputEvent::key_down(k), InputEvent::key_up(k)};
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::this_thread::sleep_for(200ms * test::kSlowdown);
      EXPECT_TRUE(input->send(tap));
      if (answer.wait_for(1s * test::kSlowdown) == std::future_status::ready) break;
    }
    return answer;
  }
};

template <class Kind>
class MessageBoxContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, GtkKind>;
TYPED_TEST_SUITE(MessageBoxContract, Kinds);

TYPED_TEST(MessageBoxContract, ReturnChoosesOkAndEscapeCancels) {
  auto ok = this->kind_.ask("Confirm once", true);
  ASSERT_EQ(ok.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ok.get());
  auto cancelled = this->kind_.ask("Confirm twice", false);
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
}

}  // namespace
}  // namespace orbitane::platform
