// What is the X11 desktop services' own, against a real X server (Xvfb with openbox) and the probe
// window; the contract they share with the scripted desktop is desktop_contract_test.cpp.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>

#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_test.hpp"
#include "support/eventually.hpp"

namespace orbitane::platform {
namespace {

using test::ProbeWindow;
using namespace std::chrono_literals;

// Fixture whose four services are built over one display handle, so monitors, windows, pixels and
// actions all refer to the same X server. The base class sets up first, and only then is the
// session's display name read.
class X11Desktop : public test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    auto d = x11_display({session().display()});
    monitors_ = make_linux_monitors(d);
    windows_ = make_linux_top_level_windows(d);
    pixels_ = make_linux_screen_pixels(d);
    actions_ = make_linux_window_actions(d);
  }

  // Takes a fresh listing on each call, so it can be polled while a window is still appearing. The
  // result is empty when the id is not listed.
  std::optional<TopLevelWindow> find(WindowId id) { return test::listed_window(*windows_, id); }


  std::shared_ptr<Monitors> monitors_;
  std::shared_ptr<TopLevelWindows> windows_;
  std::shared_ptr<ScreenPixels> pixels_;
  std::shared_ptr<WindowActions> actions_;
};

// The two monitors sit side by side: MON-0 covers x 0 to 1919 and MON-1 starts at 1920. With no
// Xft.dpi resource the scale is 1.0.
TEST_F(X11Desktop, ListsTheSessionsMonitorsWithTheResourceScale) {
  auto m = monitors_->list();
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].name, "MON-0");
  EXPECT_TRUE((*m)[0].primary);
  EXPECT_EQ((*m)[0].x, 0);
  EXPECT_EQ((*m)[0].width, 1920u);
  EXPECT_EQ((*m)[1].name, "MON-1");
  EXPECT_EQ((*m)[1].x, 1920);
  EXPECT_EQ((*m)[1].height, 1080u);
  EXPECT_FLOAT_EQ((*m)[1].scale_factor, 1.0F);

  // Xft.dpi 144 asks for 1.5 on every monitor; the resource going away brings back 1.0.
  xcb_connection_t* c = xcb_connect(session().display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The scale is the dpi over 96, so 144 / 96 = 1.5. The antialias line comes first so that the
  // dpi entry has to be found among others.
  std::string db = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(db.size()), db.data());
  // xcb buffers requests. Waiting for any reply flushes them and proves the server has handled the
  // property change before list() reads it over another connection; the reply is malloc'd, hence
  // the free.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  m = monitors_->list();
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ((*m)[0].scale_factor, 1.5F);
  EXPECT_FLOAT_EQ((*m)[1].scale_factor, 1.5F);
  // The property belongs to the root window and would outlive this connection, so it has to be
  // deleted explicitly. The round trip after it again makes the change visible before the next
  // list().
  xcb_delete_property(c, root, XCB_ATOM_RESOURCE_MANAGER);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  m = monitors_->list();
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ((*m)[0].scale_factor, 1.0F);
}

TEST_F(X11Desktop, ListsTheProbeWithItsNamesOwnerAndFrame) {
  auto p = probe({.title = "Probe 标题 One", .klass = "ProbeClassOne", .instance = "probe-one", .x = 200, .y = 150});
  ASSERT_TRUE(p);
  std::optional<TopLevelWindow> w;
  // The window can be listed before the window manager has framed it, so this polls until the
  // width exceeds the client's 320. The last listing stays in w for the checks below.
  ASSERT_TRUE(test::eventually([&] {
    w = find(p->window());
    return w && w->width > 320;  // the frame is on
  }));
  EXPECT_EQ(w->title, "Probe 标题 One");
  EXPECT_EQ(w->class_name, "ProbeClassOne");
  EXPECT_EQ(w->instance_name, "probe-one");
  EXPECT_EQ(w->pid, static_cast<std::uint32_t>(p->pid()));
  EXPECT_EQ(w->process_name, "orbitane_x11_probe");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_FALSE(w->tool_window);
  auto area = p->where();
  ASSERT_TRUE(area) << area.error();
  // The outer rectangle holds the client area and the frame around it.
  EXPECT_LE(w->x, area->x);
  EXPECT_LE(w->y, area->y);
  // The widths are cast because adding an unsigned width to a signed x would make the sum
  // unsigned, and a negative x would wrap to a huge value.
  EXPECT_GE(w->x + static_cast<std::int32_t>(w->width), area->x + static_cast<std::int32_t>(area->width));
  EXPECT_GT(w->y + static_cast<std::int32_t>(w->height), area->y);
  EXPECT_GT(w->height, area->height);

  auto tool = probe({.title = "Probe Tool", .type = "utility"});
  ASSERT_TRUE(tool);
  ASSERT_TRUE(test::eventually([&] { return find(tool->window()).has_value(); }));
  EXPECT_TRUE(find(tool->window())->tool_window);
}

TEST_F(X11Desktop, CapturesTheProbesPixelsAtItsPlace) {
  auto p = probe({.title = "Probe Pixels", .x = 1900, .y = 300, .width = 300, .height = 120});
  ASSERT_TRUE(p);
  // A capture reads a screen area, not a window, so the probe has to be on top or whatever covers
  // it would be compared instead.
  ASSERT_TRUE(actions_->activate(p->window()));
  auto area = p->where();
  ASSERT_TRUE(area);
  auto img = pixels_->capture(area->x, area->y, area->width, area->height);
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, area->width);
  ASSERT_EQ(img->height, area->height);
  // Four bytes a pixel with no row padding: 300 x 120 gives 144000 bytes. Starting the product
  // with size_t keeps it out of 32-bit arithmetic.
  ASSERT_EQ(img->pixels.size(), std::size_t{area->width} * area->height * 4);
  // Wholly on screen: as the display keeps it, for a reader that takes that order.
  EXPECT_EQ(img->order, PixelOrder::bgrx);
  to_rgba(*img);
  // Mismatches are counted rather than asserted one by one, so a bad capture gives one failure
  // instead of up to 36000.
  int wrong = 0;
  for (std::uint32_t y = 0; y < img->height; ++y) {
    for (std::uint32_t x = 0; x < img->width; ++x) {
      const std::uint8_t* px = &img->pixels[(y * img->width + x) * 4];
      auto want = test::probe_pixel(x, y);
      if (px[0] != want.r || px[1] != want.g || px[2] != want.b || px[3] != 0xFF) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);  // across both monitors: the window straddles their shared edge

  // Beyond the screen's edges the pixels are transparent, inside they are opaque.
  auto edge = pixels_->capture(-10, -5, 20, 10);
  ASSERT_TRUE(edge);
  ASSERT_EQ(edge->width, 20u);
  // An area partly off screen needs a real alpha channel to mark the outside, so it comes as rgba
  // rather than in the display's order.
  EXPECT_EQ(edge->order, PixelOrder::rgba);
  EXPECT_EQ(edge->pixels[3], 0);                       // (-10, -5)
  // Row 5, column 10 of the 20-wide image is screen (0, 0): pixel 110, whose alpha is byte 443.
  EXPECT_EQ(edge->pixels[((5 * 20) + 10) * 4 + 3], 0xFF);  // (0, 0)
  auto none = pixels_->capture(100, 100, 0, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pixels.empty());
  auto off = pixels_->capture(5000, 5000, 4, 4);
  ASSERT_TRUE(off);
  // An area wholly off screen still succeeds at full size: 4 x 4 x 4 = 64 zero bytes.
  EXPECT_EQ(off->pixels, PixelBytes(64, 0));
}

TEST_F(X11Desktop, AWindowThatShowsLateIsListedOnceItShows) {
  // Waiting for readiness would outlast the 600 ms delay, and the check that the window is not yet
  // listed would come too late.
  auto late = probe({.title = "Probe Late Comer", .map_after_ms = 600, .wait_ready = false});
  ASSERT_TRUE(late);
  auto listed = [&] {
    auto all = windows_->list();
    if (!all) return false;
    return std::any_of(all->begin(), all->end(),
                       [](const TopLevelWindow& w) { return w.visible && w.title == "Probe Late Comer"; });
  };
  EXPECT_FALSE(listed());
  EXPECT_TRUE(test::eventually(listed, 5s));
}

TEST_F(X11Desktop, WindowsClosingDuringTheListingAreLeftOut) {
  std::vector<std::unique_ptr<ProbeWindow>> probes;
  for (int i = 0; i < 12; ++i) {
    probes.push_back(probe({.title = fmt::format("Probe Churn {}", i), .x = 40 * i, .y = 40 * i, .width = 60,
                            .height = 40}));
    ASSERT_TRUE(probes.back());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0}, failures{0};
  // The lambda captures locals by reference, so the thread must be joined before the test returns.
  // A failed listing is counted in failures and not in lists.
  std::thread lister([&] {
    while (!stop) {
      auto all = windows_->list();
      if (!all) {
        ++failures;
        continue;
      }
      for (const auto& w : *all) {
        if (w.id == 0) ++failures;
      }
      ++lists;
    }
  });
  // The pauses spread the twelve closings over at least 60 ms, so that some can fall in the middle
  // of a listing.
  for (auto& p : probes) {
    p->end();
    std::this_thread::sleep_for(5ms);
  }
  while (lists < 20) std::this_thread::sleep_for(5ms);
  stop = true;
  lister.join();
  EXPECT_EQ(failures, 0);
  auto all = windows_->list();
  ASSERT_TRUE(all);
  for (const auto& w : *all) EXPECT_EQ(w.title.find("Probe Churn"), std::string::npos) << w.title;
}

// Building the display handle and the services does not fail here; the error appears when a
// service is called, and the monitors' one names the display.
TEST(X11NoDisplay, EveryServiceSaysSo) {
  auto d = x11_display({"/nonexistent/socket:0"});
  auto m = make_linux_monitors(d)->list();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("cannot open display /nonexistent/socket:0: ")) << m.error();
  EXPECT_FALSE(make_linux_top_level_windows(d)->list());
  EXPECT_FALSE(make_linux_top_level_windows(d)->foreground());
  EXPECT_FALSE(make_linux_screen_pixels(d)->capture(0, 0, 1, 1));
  EXPECT_FALSE(make_linux_window_actions(d)->activate(1));
}

}  // namespace
}  // namespace orbitane::platform
