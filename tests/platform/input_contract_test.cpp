// The injected input's contract (platform/input.hpp), held by XTest on a private X server and by
// the recording desktop alike: the virtual desktop's bounds, a batch carried out in order, and a
// batch that cannot be sent at all sending nothing.
#include <gtest/gtest.h>

#include "platform/linux/picker_screen.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/input.hpp"
#include "support/suite_desktop.hpp"

namespace orbitane::platform {
namespace {

struct SimKind : test::NoDesktop {
  std::shared_ptr<SimInput> sim = std::make_shared<SimInput>();
  std::shared_ptr<Input> input = sim;
  // Where the pointer is: where the last move put it.
  std::pair<std::int32_t, std::int32_t> pointer() {
    std::pair<std::int32_t, std::int32_t> at{0, 0};
    for (const auto& e : sim->events()) {
      if (e.type == InputEvent::Type::move) at = {e.x, e.y};
    }
    return at;
  }
  std::shared_ptr<Input> unreachable() {
    auto gone = std::make_shared<SimInput>();
    gone->set_failure("input.send", "cannot open display :99");
    gone->set_failure("input.screen", "cannot open display :99");
    return gone;
  }
};

// One monitor of 1920 x 1080, as the stand-in's screen starts.
struct X11Kind : test::SuiteDesktop<X11Kind> {
  static test::DesktopSession::Options options() { return test::DesktopSession::x_only(); }
  std::shared_ptr<X11Display> display = x11_display({session->display()});
  std::shared_ptr<Input> input = make_linux_input(display);
  std::pair<std::int32_t, std::int32_t> pointer() {
    auto s = make_linux_picker_screen(display)->open();
    EXPECT_TRUE(s) << s.error();
    auto p = (*s)->pointer();
    EXPECT_TRUE(p) << p.error();
    return {p->x, p->y};
  }
  std::shared_ptr<Input> unreachable() { return make_linux_input(x11_display({"/nonexistent/socket:0"})); }
};

template <class Kind>
class InputContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  static void TearDownTestSuite() { Kind::tear_down(); }
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, X11Kind>;
TYPED_TEST_SUITE(InputContract, Kinds);

TYPED_TEST(InputContract, MovesAndKeysAreCarriedOutWithinTheScreen) {
  Input& input = *this->kind_.input;
  auto screen = input.screen();
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_EQ(screen->left, 0);
  EXPECT_EQ(screen->top, 0);
  EXPECT_EQ(screen->width, 1920);
  EXPECT_EQ(screen->height, 1080);
  const InputEvent moves[] = {InputEvent::move(10, 20), InputEvent::move(300, 400)};
  EXPECT_EQ(input.send(moves).value(), 2u);
  EXPECT_EQ(this->kind_.pointer(), (std::pair<std::int32_t, std::int32_t>{300, 400}));
  const InputEvent keys[] = {InputEvent::key_down(Key::of(NamedKey::shift)), InputEvent::key_up(Key::of(NamedKey::shift)),
                             InputEvent::text(U'x')};
  EXPECT_EQ(input.send(keys).value(), 3u);
  EXPECT_EQ(input.send({}).value(), 0u);
}

// A NUL character cannot be typed: the batch is refused before anything of it is carried out, the
// moves before it too. A desktop that cannot be reached refuses every batch.
TYPED_TEST(InputContract, ABatchThatCannotBeSentSendsNothing) {
  Input& input = *this->kind_.input;
  const InputEvent start[] = {InputEvent::move(50, 60)};
  ASSERT_TRUE(input.send(start));
  const InputEvent events[] = {InputEvent::move(700, 500), InputEvent::text(U'a'), InputEvent::text(0)};
  auto r = input.send(events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a NUL character cannot be typed");
  EXPECT_EQ(this->kind_.pointer(), (std::pair<std::int32_t, std::int32_t>{50, 60}));
  auto gone = this->kind_.unreachable();
  EXPECT_FALSE(gone->send(start));
  EXPECT_FALSE(gone->screen());
}

}  // namespace
}  // namespace orbitane::platform
