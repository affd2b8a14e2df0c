// The desktop's contract (monitors.hpp, top_level_windows.hpp, window_actions.hpp), held by the
// X11 services on a private desktop (Xvfb with openbox, probe windows) and by the scripted desktop
// alike: the monitors, the windows front to back with the hidden ones after, and what the window
// actions do to a window and say of one that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/desktop.hpp"
#include "support/suite_desktop.hpp"
#include "support/eventually.hpp"
#include "support/x11_probe.hpp"

namespace orbitane::platform {
namespace {

using namespace std::chrono_literals;

struct WindowSpec {
  std::string title;
  std::string klass = "OrbitaneProbe";
  bool hidden = false;
};

// A window of the test, ended when the handle goes.
struct Win {
  WindowId id = 0;
  std::function<void()> end;
};

struct SimKind : test::NoDesktop {
  std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
  std::shared_ptr<Monitors> monitors = make_sim_monitors(desktop);
  std::shared_ptr<TopLevelWindows> windows = make_sim_top_level_windows(desktop);
  std::shared_ptr<WindowActions> actions = make_sim_window_actions(desktop);
  std::shared_ptr<ScreenPixels> pixels = make_sim_screen_pixels(desktop);
  SimKind() {
    desktop->set_monitors({{"MON-0", 0, 0, 1920, 1080, 1.0F, true}, {"MON-1", 1920, 0, 1920, 1080, 1.0F, false}});
  }
  // A new window shows in front of the others, as a desktop puts it.
  Win open(const WindowSpec& s) {
    TopLevelWindow t;
    t.title = s.title;
    t.class_name = s.klass;
    t.instance_name = "orbitane-probe";
    t.x = 100, t.y = 100, t.width = 320, t.height = 200;
    t.visible = !s.hidden;
    WindowId id = desktop->add_window(t);
    desktop->raise(id);
    return {id, [d = desktop, id] { d->remove_window(id); }};
  }
};

struct X11Kind : test::SuiteDesktop<X11Kind> {
  static test::DesktopSession::Options options() { return test::DesktopSession::windows_only(); }
  std::shared_ptr<X11Display> display = x11_display({session->display()});
  std::shared_ptr<Monitors> monitors = make_linux_monitors(display);
  std::shared_ptr<TopLevelWindows> windows = make_linux_top_level_windows(display);
  std::shared_ptr<WindowActions> actions = make_linux_window_actions(display);
  std::shared_ptr<ScreenPixels> pixels = make_linux_screen_pixels(display);
  std::vector<std::shared_ptr<test::ProbeWindow>> probes;
  Win open(const WindowSpec& s) {
    auto p = test::ProbeWindow::start(*session, {.title = s.title, .klass = s.klass, .hidden = s.hidden});
    EXPECT_TRUE(p) << p.error();
    if (!p) return {};
    std::shared_ptr<test::ProbeWindow> probe = std::move(*p);
    probes.push_back(probe);
    return {probe->window(), [probe] { probe->end(); }};
  }
};

template <class Kind>
class DesktopContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::set_up(); }
  static void TearDownTestSuite() { Kind::tear_down(); }

  std::optional<TopLevelWindow> find(WindowId id) { return test::listed_window(*kind_.windows, id); }
  std::optional<WindowId> foreground() { return kind_.windows->foreground().value_or(std::nullopt); }

  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, X11Kind>;
TYPED_TEST_SUITE(DesktopContract, Kinds);

TYPED_TEST(DesktopContract, MonitorsComeInTheDesktopsOrderPrimaryFirst) {
  auto m = this->kind_.monitors->list();
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 2u);
  const Monitor& a = (*m)[0];
  const Monitor& b = (*m)[1];
  EXPECT_EQ(a.name, "MON-0");
  EXPECT_TRUE(a.primary);
  EXPECT_EQ(std::tie(a.x, a.y, a.width, a.height), std::make_tuple(0, 0, 1920u, 1080u));
  EXPECT_EQ(b.name, "MON-1");
  EXPECT_FALSE(b.primary);
  EXPECT_EQ(std::tie(b.x, b.y, b.width, b.height), std::make_tuple(1920, 0, 1920u, 1080u));
  EXPECT_EQ(a.scale_factor, 1.0F);
}

// A capture has the rectangle's size whatever lies off screen: what is on a monitor opaque, the
// rest (left of the first, right of the last) transparent black; zero wide is empty.
TYPED_TEST(DesktopContract, ACaptureHasTheRectanglesSizeWithTheOffScreenPartClear) {
  ScreenPixels& px = *this->kind_.pixels;
  for (std::int32_t x : {-6, 3830}) {
    SCOPED_TRACE(x);
    auto img = px.capture(x, 500, 16, 4);
    ASSERT_TRUE(img) << img.error();
    to_rgba(*img);
    ASSERT_EQ(img->width, 16u);
    ASSERT_EQ(img->height, 4u);
    ASSERT_EQ(img->pixels.size(), 16u * 4u * 4u);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = img->pixels.data() + (y * 16 + i) * 4;
        const std::int32_t at = x + static_cast<std::int32_t>(i);
        if (at < 0 || at >= 3840) {
          EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << at;
        } else {
          EXPECT_EQ(p[3], 255) << at;
        }
      }
    }
  }
  auto none = px.capture(100, 100, 0, 10);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->pixels.empty());
}

// Shown windows front to back (the newest in front), then the hidden ones that carry a class;
// showing a hidden one makes it shown.
TYPED_TEST(DesktopContract, WindowsComeFrontToBackWithTheHiddenOnesAfter) {
  Win hidden = this->kind_.open({.title = "Contract Hidden", .klass = "HiddenProbe", .hidden = true});
  Win back = this->kind_.open({.title = "Contract Back"});
  Win front = this->kind_.open({.title = "Contract Front"});
  ASSERT_TRUE(hidden.id && back.id && front.id);
  auto all = this->kind_.windows->list();
  ASSERT_TRUE(all) << all.error();
  auto at = [&](WindowId id) {
    return std::find_if(all->begin(), all->end(), [&](const TopLevelWindow& w) { return w.id == id; }) - all->begin();
  };
  const auto last_shown = std::find_if(all->begin(), all->end(), [](const TopLevelWindow& w) { return !w.visible; }) - all->begin();
  ASSERT_LT(at(front.id), static_cast<std::ptrdiff_t>(all->size()));
  EXPECT_EQ(at(front.id), 0);
  EXPECT_EQ(at(back.id), 1);
  EXPECT_GE(at(hidden.id), last_shown);
  ASSERT_LT(at(hidden.id), static_cast<std::ptrdiff_t>(all->size()));
  const TopLevelWindow& h = (*all)[static_cast<std::size_t>(at(hidden.id))];
  EXPECT_FALSE(h.visible);
  EXPECT_EQ(h.title, "Contract Hidden");
  EXPECT_EQ(h.class_name, "HiddenProbe");
  EXPECT_EQ(h.instance_name, "orbitane-probe");
  for (std::ptrdiff_t i = last_shown; i < static_cast<std::ptrdiff_t>(all->size()); ++i) {
    EXPECT_FALSE((*all)[static_cast<std::size_t>(i)].visible);
  }

  ASSERT_TRUE(this->kind_.actions->show(hidden.id));
  EXPECT_TRUE(test::eventually([&] {
    auto w = this->find(hidden.id);
    return w && w->visible;
  }));
  hidden.end();
  EXPECT_TRUE(test::eventually([&] { return !this->find(hidden.id); }));
}

// Minimised, restored, maximised; minimised while maximised it comes back maximised; each
// restore and maximise activates. A window that is gone is an error.
TYPED_TEST(DesktopContract, ActionsChangeTheWindowAndAGoneOneIsAnError) {
  Win w = this->kind_.open({.title = "Contract Actions"});
  ASSERT_TRUE(w.id);
  WindowActions& act = *this->kind_.actions;
  ASSERT_TRUE(act.activate(w.id));
  EXPECT_EQ(this->foreground(), std::optional<WindowId>(w.id));
  ASSERT_TRUE(act.minimize(w.id));
  EXPECT_TRUE(this->find(w.id)->minimized);
  EXPECT_NE(this->foreground(), std::optional<WindowId>(w.id));
  ASSERT_TRUE(act.restore(w.id));
  EXPECT_FALSE(this->find(w.id)->minimized);
  EXPECT_EQ(this->foreground(), std::optional<WindowId>(w.id));
  ASSERT_TRUE(act.maximize(w.id));
  EXPECT_TRUE(this->find(w.id)->maximized);
  ASSERT_TRUE(act.minimize(w.id));
  ASSERT_TRUE(act.restore(w.id));
  auto back = this->find(w.id);
  EXPECT_FALSE(back->minimized);
  EXPECT_TRUE(back->maximized);
  ASSERT_TRUE(act.restore(w.id));
  EXPECT_FALSE(this->find(w.id)->maximized);

  w.end();
  ASSERT_TRUE(test::eventually([&] { return !this->find(w.id); }));
  for (auto action : {&WindowActions::activate, &WindowActions::minimize, &WindowActions::restore}) {
    auto gone = (act.*action)(w.id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the window is gone");
  }
}

}  // namespace
}  // namespace orbitane::platform
