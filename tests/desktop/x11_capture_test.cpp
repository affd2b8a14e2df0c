// Screen capture and window control on a real X desktop (Xvfb with openbox) against the probe.
#include <gtest/gtest.h>

#include "desktop/capture.hpp"
#include "desktop/png.hpp"
#include "desktop/window_control.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_test.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {

namespace fs = std::filesystem;
using test::ProbeWindow;
using namespace std::chrono_literals;

// The services work on the real display of the session, and the probe is a separate program whose
// client area shows a known pattern. Comparing a saved picture with that pattern checks the pixels
// and the reported position together.
class X11Capture : public test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    platform_ = std::make_shared<platform::Platform>();
    platform::install_x11_services(*platform_, platform::x11_display({session().display()}));
    root_ = tmp_.path();
    // Pictures are written below the data root, so a temporary directory keeps them out of the
    // real one. It belongs to the fixture and lasts as long as the test.
    settings_.data_root = root_;
    settings_.attempt_wait = 100ms;
  }

  // Counts the pixels of the saved picture, taken at (shot_x, shot_y) on the desktop, that differ
  // from the probe's pattern over the probe's client area.
  static int pattern_errors(const ScreenshotResult& r, const ProbeWindow::Area& a) {
    auto img = read_png(r.path);
    EXPECT_TRUE(img) << img.error();
    // An unreadable picture gives -1, which fails the callers' comparison with 0 just as wrong
    // pixels do.
    if (!img) return -1;
    EXPECT_EQ(img->width, r.width);
    EXPECT_EQ(img->height, r.height);
    int wrong = 0;
    for (std::uint32_t y = 0; y < a.height; ++y) {
      for (std::uint32_t x = 0; x < a.width; ++x) {
        // Maps a client pixel to its place in the picture: a client area at x 2100 in a picture
        // taken at x 1920 starts at column 180. Signed 64-bit values are needed because the
        // picture may begin to the right of or below the client area, which makes the offset
        // negative.
        std::int64_t ix = a.x - r.x + std::int64_t{x}, iy = a.y - r.y + std::int64_t{y};
        // A probe pixel outside the picture counts as wrong, so a picture that cuts off part of
        // the client area cannot pass.
        if (ix < 0 || iy < 0 || ix >= img->width || iy >= img->height) {
          ++wrong;
          continue;
        }
        // The pixels lie row by row with four bytes each, so the index is (row * width + column) *
        // 4. It is computed in size_t after the bounds check above has ruled out negative values.
        const std::uint8_t* p = &img->pixels[(static_cast<std::size_t>(iy) * img->width + static_cast<std::size_t>(ix)) * 4];
        auto want = test::probe_pixel(x, y);
        // The alpha byte must be 0xFF: the picture has to be fully opaque, whatever the X server
        // leaves in the unused byte of a pixel.
        if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 0xFF) ++wrong;
      }
    }
    return wrong;
  }

  std::shared_ptr<platform::Platform> platform_;
  test::TempDir tmp_;
  fs::path root_;
  DesktopSettings settings_;
};

TEST_F(X11Capture, EveryModeFindsTheProbesPatternAtTheReportedPlace) {
  // The x of 2100 puts the probe on the second monitor, which begins at 1920. Code that forgot to
  // add the monitor's origin would return the wrong part of the desktop here but might pass on a
  // monitor at 0, 0.
  auto p = probe({.title = "Capture Probe Window", .x = 2100, .y = 200, .width = 400, .height = 240});
  ASSERT_TRUE(p);
  // Activation brings the probe to the front, so nothing covers its pattern, and makes it the
  // window that the foreground capture further down has to pick.
  ASSERT_TRUE(platform_->window_actions->activate(p->window()));
  // Asked after the probe is mapped, since the window manager adds a frame and may move the client
  // area away from the requested position.
  auto area = p->where();
  ASSERT_TRUE(area) << area.error();

  auto monitor = capture_screenshot(*platform_, settings_, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(monitor) << monitor.error();
  EXPECT_EQ((std::tuple{monitor->x, monitor->y, monitor->width, monitor->height}), (std::tuple{1920, 0, 1920u, 1080u}));
  EXPECT_EQ(pattern_errors(*monitor, *area), 0);

  // The query is a lower-case part of the title. The flow id selects the folder in which the
  // picture is stored.
  auto named = capture_screenshot(*platform_, settings_, "capture probe", "flow-7", std::nullopt);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(fs::path(named->path).parent_path(), root_ / "flows" / "flow-7" / "screenshots");
  EXPECT_LE(named->x, area->x);  // the frame is part of the window
  // The title bar makes the window taller than its client area, so equal heights would mean that
  // the frame was left out.
  EXPECT_GT(named->height, area->height);
  EXPECT_DOUBLE_EQ(named->scale_factor, 1.0);
  EXPECT_EQ(pattern_errors(*named, *area), 0);

  // By the probe's process file name as well.
  auto by_process = capture_screenshot(*platform_, settings_, "ORBITANE_X11", std::nullopt, std::nullopt);
  ASSERT_TRUE(by_process) << by_process.error();
  // The title does not contain this query, so only the process name can lead to the same window.
  EXPECT_EQ(by_process->x, named->x);

  // This reserved name asks for the window in front instead of a title match; the probe is still
  // in front, so the rectangle must equal that of the capture by name.
  auto fg = capture_screenshot(*platform_, settings_, std::string(kForegroundAppName), std::nullopt, std::nullopt);
  ASSERT_TRUE(fg) << fg.error();
  EXPECT_EQ((std::tuple{fg->x, fg->y, fg->width, fg->height}),
            (std::tuple{named->x, named->y, named->width, named->height}));
  EXPECT_EQ(pattern_errors(*fg, *area), 0);

  // The region is exactly the client area, so the picture has no frame and its pixel 0, 0 is the
  // first pixel of the pattern.
  auto region = capture_region(*platform_, settings_, area->x, area->y, area->width, area->height, std::nullopt);
  ASSERT_TRUE(region) << region.error();
  EXPECT_EQ((std::tuple{region->x, region->y, region->width, region->height}),
            (std::tuple{area->x, area->y, area->width, area->height}));
  EXPECT_EQ(pattern_errors(*region, *area), 0);
}

TEST_F(X11Capture, NamedCaptureBringsBackAMinimisedWindow) {
  auto p = probe({.title = "Minimised Capture Probe", .x = 300, .y = 300});
  ASSERT_TRUE(p);
  ASSERT_TRUE(platform_->window_actions->minimize(p->window()));
  auto r = capture_screenshot(*platform_, settings_, "minimised capture", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The place is read after the capture because the window was minimized before it. No wrong
  // pixels means that the window was both restored and drawn again before the picture was taken.
  auto area = p->where();
  ASSERT_TRUE(area);
  EXPECT_EQ(pattern_errors(*r, *area), 0);
}

TEST_F(X11Capture, WindowStateAndFocusActOnTheProbe) {
  auto p = probe({.title = "State Probe", .klass = "StateProbeClass", .x = 400, .y = 400});
  auto other = probe({.title = "Other Probe", .x = 800, .y = 500});
  ASSERT_TRUE(p && other);
  // Lists the windows anew on each call, so every check reads the state after the latest action
  // and not an earlier copy.
  auto w = [&] {
    auto all = platform_->windows->list();
    for (const auto& t : *all) {
      if (t.id == p->window()) return t;
    }
    return platform::TopLevelWindow{};
  };
  EXPECT_EQ(window_set_state(*platform_, settings_, "state probe", std::nullopt, "maximize").value(),
            "Maximized window (Attempt 1)");
  EXPECT_TRUE(w().maximized);
  // No title is given and the class is in lower case, so this reaches the probe through its class
  // name "StateProbeClass".
  EXPECT_EQ(window_set_state(*platform_, settings_, std::nullopt, "stateprobeclass", "restore").value(),
            "Restored window (Attempt 1)");
  EXPECT_FALSE(w().maximized);
  EXPECT_EQ(window_set_state(*platform_, settings_, "STATE PROBE", std::nullopt, "minimize").value(),
            "Minimized window (Attempt 1)");
  EXPECT_TRUE(w().minimized);
  // The step before left the window minimized, so the focus action has to restore it as well as
  // activate it.
  EXPECT_EQ(window_set_state(*platform_, settings_, "state probe", std::nullopt, "focus").value(),
            "Focused window (Attempt 1)");
  EXPECT_FALSE(w().minimized);
  EXPECT_EQ(platform_->windows->foreground().value(), std::optional<platform::WindowId>(p->window()));
  // The foreground above is the desktop's view; this event comes from the probe itself and shows
  // that the keyboard focus really reached it.
  EXPECT_TRUE(p->wait_for([](const Json& e) { return e["event"] == "focus_in"; }).has_value());

  ASSERT_TRUE(cmd_focus_window_by_title(*platform_, "other probe").value());
  EXPECT_EQ(platform_->windows->foreground().value(), std::optional<platform::WindowId>(other->window()));
  // By the process name when no title matches: the first shown probe window in front.
  ASSERT_TRUE(cmd_focus_window_by_title(*platform_, "orbitane_x11_probe --title").value());
}

TEST_F(X11Capture, AWindowOpenedAfterTheCallIsFoundOnALaterAttempt) {
  // The probe maps its window after 1000 ms. Attempts fall at about 0, 400, 800 and 1200 ms after
  // the call, which points to attempt 4; the probe's clock starts before the call, so attempt 3
  // can already see the window.
  settings_.attempt_wait = 400ms;
  // Without this flag the helper would wait for the window, and the search would then find it on
  // its first attempt.
  auto late = probe({.title = "Late Probe", .map_after_ms = 1000, .wait_ready = false});
  ASSERT_TRUE(late);
  auto r = window_set_state(*platform_, settings_, "late probe", std::nullopt, "maximize");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with("Maximized window (Attempt ")) << *r;
  EXPECT_TRUE(*r == "Maximized window (Attempt 3)" || *r == "Maximized window (Attempt 4)") << *r;
}

TEST(X11CaptureNoDisplay, CommandsSayThereIsNoDisplay) {
  auto p = std::make_shared<platform::Platform>();
  // Installing the services for a display that does not exist still works; the failure shows up
  // only when a command needs the display. No X session is required, hence a plain test without
  // the fixture.
  platform::install_x11_services(*p, platform::x11_display({"/nonexistent/display:0"}));
  DesktopSettings s;
  test::TempDir tmp;
  s.data_root = tmp.path();
  s.attempt_wait = 1ms;
  auto r = take_screenshot(*p, s, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  // Only the start of the message is fixed, so further detail from the X layer may follow it.
  EXPECT_TRUE(r.error().starts_with("Failed to list monitors: cannot open display /nonexistent/display:0")) << r.error();
  auto region = take_region_screenshot(*p, s, 0, 0, 10, 10, std::nullopt);
  ASSERT_FALSE(region);
  EXPECT_TRUE(region.error().starts_with("Failed to list monitors: cannot open display")) << region.error();
  // Window control does not pass on the connection error: each attempt counts as having found
  // nothing, and the usual text comes after the fifth.
  EXPECT_EQ(window_set_state(*p, s, "x", std::nullopt, "focus").error(),
            "Window not found (Title: Some(\"x\"), Class: None) after 5 attempts");
}

}  // namespace
}  // namespace orbitane::desktop
