// Screen capture on the scripted desktop: the three modes, monitor and region choice, clipping,
// the saved files and the error texts.
#include "desktop/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <thread>

#include "desktop/png.hpp"
#include "desktop/screenshot_file.hpp"
#include "platform/sim/desktop.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::SimDesktop;
using platform::TopLevelWindow;

// The tests run capture_screenshot and capture_region on a scripted desktop and read the saved PNG
// files back. The desktop's monitors, windows and failures are set through desk_, which also
// records the calls made on it. Nothing depends on a real screen.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named but not created: a save has to make the folder itself, and a test that puts files
    // there first must create it.
    root_ = tmp_.path() / "root";
    desk_ = std::make_shared<SimDesktop>();
    platform_ = platform::sim_platform();
    // The platform and the tests share this one desktop, so changes made later through desk_ hold
    // for the next capture.
    platform::install_sim_desktop(*platform_, desk_);
    settings_.data_root = root_;
    // Named windows are raised before their capture; the wait after that is cut to almost nothing,
    // since the scripted desktop has nothing to redraw.
    settings_.raise_wait = std::chrono::milliseconds(1);
  }
  // Two monitors: the left one at negative x with scale 1.25, the primary one at the origin.
  void two_monitors() {
    // LEFT covers x -1920 to -1 and MAIN 0 to 1919. LEFT is listed first, so index 0 is not the
    // primary monitor, and the two scales show which monitor a result was matched with.
    desk_->set_monitors({{"LEFT", -1920, 0, 1920, 1080, 1.25F, false}, {"MAIN", 0, 0, 1920, 1080, 1.0F, true}});
  }

  platform::WindowId add(std::string title, std::string process, std::int32_t x, std::int32_t y, std::uint32_t w,
                         std::uint32_t h, platform::Rgba colour = {0x11, 0x22, 0x33, 0xFF}) {
    TopLevelWindow t;
    t.title = std::move(title);
    t.process_name = std::move(process);
    // A window without a process name also gets no pid, so it can be found by its title alone.
    t.pid = t.process_name.empty() ? 0 : 4242;
    t.x = x, t.y = y, t.width = w, t.height = h;
    t.visible = true;
    return desk_->add_window(t, colour);
  }

  // The order of arguments differs from capture_screenshot, which takes the flow before the index;
  // here the index comes first because more tests give it.
  Result<ScreenshotResult> shot(std::optional<std::string> app, std::optional<std::uint64_t> index = std::nullopt,
                                std::optional<std::string> flow = std::nullopt) {
    return capture_screenshot(*platform_, settings_, app, flow, index);
  }

  static bool called(const SimDesktop& d, std::string_view prefix) {
    auto calls = d.calls();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }

  test::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<SimDesktop> desk_;
  std::shared_ptr<platform::Platform> platform_;
  DesktopSettings settings_;
};

// The colour the sim shows at a desktop pixel not covered by a window.
std::array<std::uint8_t, 4> background(std::int64_t x, std::int64_t y) {
  // The colour tells the position, so a picture cut at the wrong place shows. The low byte also
  // works for negative places: -1920 gives 0x80 and -1 gives 0xFF. The pattern repeats every 256
  // pixels.
  return {static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y & 0xFF), 0x80, 0xFF};
}

std::array<std::uint8_t, 4> pixel(const platform::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, four bytes a pixel. The row is widened first so that
  // the product cannot overflow 32 bits. There is no range check: x and y must lie inside the
  // picture.
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(Capture, MonitorModeSavesTheMonitorWithItsPlaceAndScale) {
  two_monitors();
  // Without an index the first listed monitor is taken, not the primary one.
  auto r = shot(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->x, -1920);
  EXPECT_EQ(r->width, 1920u);
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.25);
  fs::path file = r->path;
  EXPECT_EQ(file.parent_path(), root_ / "screenshots");
  EXPECT_TRUE(file.filename().string().starts_with("screenshot_"));
  EXPECT_EQ(file.extension(), ".png");
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // private to the user
  auto img = read_png(file);
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, 1920u);
  ASSERT_EQ(img->height, 1080u);
  EXPECT_EQ(pixel(*img, 0, 0), background(-1920, 0));
  // The last pixel of the picture, (1919, 1079), is desktop point (-1, 1079). Together with the
  // first pixel this fixes both the origin and the size.
  EXPECT_EQ(pixel(*img, 1919, 1079), background(-1, 1079));

  auto second = shot(std::nullopt, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->x, 0);
  EXPECT_DOUBLE_EQ(second->scale_factor, 1.0);
  // The text is compared whole to hold the order of the keys and the "1.0" of a whole scale. The
  // path goes through Json so that it is quoted and escaped in the same way.
  EXPECT_EQ(to_compact(screenshot_json(*second)),
            fmt::format(R"({{"path":{},"x":0,"y":0,"width":1920,"height":1080,"scale_factor":1.0}})",
                        Json(second->path).dump()));
}

TEST_F(Capture, MonitorIndexOutOfRange) {
  two_monitors();
  // Indexes count from 0, so with two monitors 2 is the first one out of range.
  auto r = shot(std::nullopt, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Monitor index 2 not found. Available monitors: 2");
  desk_->set_monitors({});
  r = shot(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Monitor index 0 not found. Available monitors: 0");
  // The largest 64-bit index has to come back unchanged in the message; narrowing it on the way
  // could turn it into a valid index.
  r = shot(std::nullopt, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Monitor index 18446744073709551615 not found. Available monitors: 0");
}

TEST_F(Capture, NamedWindowByProcessIsRestoredRaisedAndCaptured) {
  two_monitors();
  // Another window on the same monitor, so that finding the right one is a choice.
  add("Other", "bash", -1900, 10, 300, 200);
  TopLevelWindow note;
  // The title does not contain the name asked for, so the match must come from the process name,
  // in part and without regard to letter case.
  note.title = "Untitled";
  note.process_name = "notepad.exe";
  note.pid = 99;
  note.x = -200, note.y = 100, note.width = 300, note.height = 100;  // centre x -50: the left monitor
  note.visible = true;
  note.minimized = true;
  platform::WindowId id = desk_->add_window(note, {0xAA, 0xBB, 0xCC, 0xFF});
  auto r = shot("NotePad");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->x, -200);
  EXPECT_EQ(r->width, 300u);
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.25);
  // A minimized window has to be restored before there is anything to capture, and then brought to
  // the front.
  EXPECT_TRUE(called(*desk_, fmt::format("actions.restore {}", id)));
  EXPECT_TRUE(called(*desk_, fmt::format("actions.activate {}", id)));
  auto img = read_png(r->path);
  ASSERT_TRUE(img);
  // The middle of the window shows the window's own colour, so the picture is of the window and
  // not of the desktop behind it.
  EXPECT_EQ(pixel(*img, 150, 50), (std::array<std::uint8_t, 4>{0xAA, 0xBB, 0xCC, 0xFF}));
}

TEST_F(Capture, WindowCentreOnASharedEdgeTakesTheFirstListedMonitor) {
  two_monitors();
  add("Straddle", "", -100, 0, 200, 100);  // centre x 0: the right edge of LEFT and the left edge of MAIN
  auto r = shot("straddle");
  ASSERT_TRUE(r) << r.error();
  // For windows both edges of a monitor count as inside, so x 0 belongs to both and the order of
  // the list decides. Regions treat the right edge differently, as their own test shows.
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.25);
}

TEST_F(Capture, ForegroundModeAndItsFallbacks) {
  two_monitors();
  // The centre is at x -500 + 400 / 2 = -300, on LEFT, hence the scale of 1.25.
  platform::WindowId fg = add("Report - Editor", "editor", -500, 0, 400, 300);
  desk_->set_foreground(fg);
  auto r = shot("__foreground__");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->x, -500);
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.25);

  // Other letter case is a window name: no window is called that, so the named request falls back
  // to the foreground window, whose scale is then not looked up.
  r = shot("__FOREGROUND__");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->x, -500);
  // The window is the same one as before, on the monitor with scale 1.25; the 1.0 shows that the
  // request took the fallback path.
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.0);

  // A foreground window without a title is searched for as "Unknown".
  desk_->remove_window(fg);
  platform::WindowId untitled = add("", "", 0, 0, 50, 50);
  // The title merely contains "Unknown", which is enough for the search. Its place and size differ
  // from those of the untitled window, so the result tells which of the two was taken.
  add("Unknown Document", "", 100, 200, 640, 480);
  desk_->set_foreground(untitled);
  r = shot("__foreground__");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->y, 200);
  EXPECT_EQ(r->width, 640u);
}

TEST_F(Capture, NothingFoundEndsOnTheMonitorOfTheForegroundWindow) {
  two_monitors();
  // A palette in front: it has the foreground but no capture takes it.
  TopLevelWindow palette;
  palette.title = "Palette";
  palette.x = 100, palette.y = 100, palette.width = 200, palette.height = 200;
  palette.visible = true;
  // This flag is what keeps the window out of captures, although it is visible and in front.
  palette.tool_window = true;
  platform::WindowId fg = desk_->add_window(palette);
  desk_->set_foreground(fg);
  auto r = shot("missing");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->x, 0);  // MAIN holds the palette's centre
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.0);
  // With a monitor index the index holds.
  r = shot("missing", 0);
  // The palette is on MAIN, yet LEFT is captured: an index given by the caller goes before the
  // monitor of the foreground window.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, -1920);
  // A foreground window nothing knows: index 0.
  desk_->set_foreground(12345);
  r = shot("missing");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->x, -1920);

  // Not finding a window leads to a monitor, but failing to list the windows is an error and ends
  // the request.
  desk_->set_failure("windows.list", "gone");
  r = shot("missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to list windows: gone");
}

TEST_F(Capture, NamedWindowThatCannotBeCapturedFallsBackWithScaleOne) {
  two_monitors();
  TopLevelWindow t;
  t.title = "Chat";
  t.process_name = "chat";
  t.pid = 7;
  t.x = -600, t.y = 0, t.width = 300, t.height = 300;
  t.visible = true;
  t.minimized = true;
  platform::WindowId chat = desk_->add_window(t);
  // The centre is at x -850, on LEFT. Its scale would be 1.25 if it were looked up.
  platform::WindowId fg = add("Terminal", "term", -1000, 0, 300, 300);
  desk_->set_foreground(fg);
  // The chat window stays minimised and in the background.
  desk_->set_failure("actions.restore", "refused");
  // The last argument limits the failure to the chat window; activating any other window still
  // works.
  desk_->set_failure("actions.activate", "refused", std::to_string(chat));
  auto r = shot("chat");
  ASSERT_TRUE(r) << r.error();
  // The terminal at x -1000 was captured, not the chat window at -600.
  EXPECT_EQ(r->x, -1000);
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.0);
  // The fallback came after a real attempt to restore the window, not instead of one.
  EXPECT_TRUE(called(*desk_, fmt::format("actions.restore {}", chat)));
}

TEST_F(Capture, CaptureFailuresCarryTheirCause) {
  two_monitors();
  platform::WindowId w = add("Target", "", 10, 10, 100, 100);
  desk_->set_foreground(w);
  desk_->set_failure("pixels.capture", "no pixels");
  // Each way of capturing puts its own words before the same cause, so a message tells which path
  // failed.
  EXPECT_EQ(shot(std::nullopt).error(), "Monitor capture failed: no pixels");
  EXPECT_EQ(shot("target").error(), "Window capture failed: no pixels");
  EXPECT_EQ(shot("__foreground__").error(), "FG capture failed: no pixels");
  EXPECT_EQ(capture_region(*platform_, settings_, 0, 0, 10, 10, std::nullopt).error(),
            "Region monitor capture failed: no pixels");
  // Failures stay set until cleared. Left in place, the earlier one could hide the step tested
  // next.
  desk_->clear_failures();
  desk_->set_failure("monitors.list", "no monitors here");
  EXPECT_EQ(shot(std::nullopt).error(), "Failed to list monitors: no monitors here");
  EXPECT_EQ(capture_region(*platform_, settings_, 0, 0, 10, 10, std::nullopt).error(),
            "Failed to list monitors: no monitors here");
  desk_->clear_failures();
  desk_->set_failure("windows.list", "no windows here");
  // The foreground request needs the list of windows too, and has no fallback when the list cannot
  // be had.
  EXPECT_EQ(shot("__foreground__").error(), "Failed to list windows: no windows here");
}

TEST_F(Capture, RegionChoosesClipsAndCrops) {
  two_monitors();
  auto region = [&](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    return capture_region(*platform_, settings_, x, y, w, h, std::nullopt);
  };
  // Centre (0, 20) lies on LEFT's right edge, which the centre pass leaves to MAIN.
  auto r = region(-100, 10, 200, 20);
  ASSERT_TRUE(r) << r.error();
  // The region covers x -100 to 99. Its left half lies on the other monitor and is dropped, which
  // leaves x 0 and width 100.
  EXPECT_EQ((std::tuple{r->x, r->y, r->width, r->height}), (std::tuple{0, 10, 100u, 20u}));
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.0);
  EXPECT_TRUE(fs::path(r->path).filename().string().starts_with("screenshot_region_"));
  auto img = read_png(r->path);
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 0, 0), background(0, 10));
  // Pixel (99, 19) of the cut picture is desktop point (99, 29), as the region starts at y 10.
  EXPECT_EQ(pixel(*img, 99, 19), background(99, 29));

  // Centre (-1, 20): LEFT holds it and the region is cut at its edge.
  r = region(-101, 10, 200, 20);
  ASSERT_TRUE(r);
  // One pixel further left moves the centre onto LEFT. From x -101 up to the edge at 0 there are
  // 101 columns.
  EXPECT_EQ((std::tuple{r->x, r->y, r->width, r->height}), (std::tuple{-101, 10, 101u, 20u}));
  EXPECT_DOUBLE_EQ(r->scale_factor, 1.25);

  // Partly off the desktop: the centre is off every monitor, the first overlapping one is cut to.
  r = region(1800, -300, 400, 400);
  ASSERT_TRUE(r) << r.error();
  // The centre is (2000, -100). The right side is cut at 1920, which leaves 120 columns, and the
  // top at 0, which leaves the rows up to -300 + 400 = 100.
  EXPECT_EQ((std::tuple{r->x, r->y, r->width, r->height}), (std::tuple{1800, 0, 120u, 100u}));

  EXPECT_EQ(region(5000, 5000, 10, 10).error(), "Region does not intersect any monitor");
  // -2920 + 1000 = -1920: a right edge is exclusive, so the region touches LEFT without sharing a
  // pixel.
  EXPECT_EQ(region(-2920, 0, 1000, 10).error(), "Region does not intersect any monitor");  // ends at LEFT's edge
  // Sizes near the 32-bit limits neither wrap nor overflow.
  EXPECT_EQ(region(INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX).error(), "Region does not intersect any monitor");
  r = region(INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX);
  ASSERT_TRUE(r) << r.error();
  // The region runs from -2147483648 to 2147483647 and its centre is near (-1, -1), above both
  // monitors. The first overlapping monitor is LEFT, which lies wholly inside and is taken uncut.
  EXPECT_EQ((std::tuple{r->x, r->y, r->width, r->height}), (std::tuple{-1920, 0, 1920u, 1080u}));

  // The recorded calls are counted before and after, to show that an empty region is refused
  // without asking the desktop anything.
  auto before = desk_->calls().size();
  EXPECT_EQ(region(0, 0, 0, 10).error(), "Region width and height must be greater than 0");
  EXPECT_EQ(region(0, 0, 10, 0).error(), "Region width and height must be greater than 0");
  EXPECT_EQ(desk_->calls().size(), before);  // refused before any monitor was listed
  desk_->set_monitors({});
  EXPECT_EQ(region(0, 0, 10, 10).error(), "No monitors found for region screenshot");
}

TEST_F(Capture, FlowScreenshotsLandInTheFlowsFolder) {
  auto r = shot(std::nullopt, std::nullopt, "f1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::path(r->path).parent_path(), root_ / "flows" / "f1" / "screenshots");
  // Each of these would name something other than one folder directly under "flows": a parent, the
  // folder itself, a deeper path, a drive. The text with a zero byte needs its length given, or it
  // would end at "x".
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "a/b", "a\\b", "c:", std::string("x\0y", 3)}) {
    auto refused = shot(std::nullopt, std::nullopt, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("Invalid flow id: ")) << refused.error();
    auto region = capture_region(*platform_, settings_, 0, 0, 5, 5, bad);
    ASSERT_FALSE(region);
    EXPECT_TRUE(region.error().starts_with("Invalid flow id: "));
  }
  // One good request and many refused ones: a single file under the root shows that no refused id
  // left a picture anywhere.
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  // A data root that is a file: the flow folder cannot be made, and the private folder's write fails.
  fs::create_directories(root_);
  settings_.data_root = root_ / "a-file";
  // From here on the root is an ordinary file, so no folder can be made below it.
  std::ofstream(*settings_.data_root) << "x";
  auto blocked = shot(std::nullopt, std::nullopt, "f2");
  ASSERT_FALSE(blocked);
  // With a flow the error comes from making its folder. The captures below have no flow and report
  // the same obstacle as a failed save.
  EXPECT_TRUE(blocked.error().starts_with("Failed to create flow screenshot directory: ")) << blocked.error();
  blocked = shot(std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to save screenshot: Not a directory");
  blocked = capture_region(*platform_, settings_, 0, 0, 5, 5, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to save region screenshot: Not a directory");
}

TEST_F(Capture, ATakenNameGetsASuffixAndTheOldFileStays) {
  fs::create_directories(root_);
  // Names for the coming moments are taken already, as by a save in the same millisecond.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // Two thousand names are taken, one for each millisecond of the next two seconds, so the save
  // below meets a taken name as long as it starts within that time.
  for (auto ms = now; ms < now + 2000; ++ms) std::ofstream(root_ / fmt::format("screenshot_{}.png", ms)) << "old";
  platform::RgbaImage img{2, 2, platform::PixelBytes(16, 0x7F)};
  auto p = save_screenshot(img, root_, kScreenshotPrefix, "Failed to save screenshot: ", 6);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->string().ends_with("_1.png")) << *p;
  std::string taken = p->string();
  // "_1.png" has six characters. Putting ".png" in their place gives the name that was tried
  // first, and with it the old file that must be unchanged.
  taken.replace(taken.size() - 6, 6, ".png");
  std::ifstream old(taken);
  std::string content((std::istreambuf_iterator<char>(old)), {});
  EXPECT_EQ(content, "old");
}

TEST_F(Capture, ConcurrentSavesKeepEveryFile) {
  platform::RgbaImage img{4, 4, platform::PixelBytes(64, 0x7F)};
  fs::create_directories(root_);
  std::vector<std::string> paths(32);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes the places t, t + 4, t + 8 and so on, eight each. No place is written by
      // two threads, so the list needs no lock.
      for (int i = t; i < 32; i += 4) {
        auto p = save_screenshot(img, root_, kScreenshotPrefix, "Failed to save screenshot: ", 1);
        // A failed save leaves its error text in the list. Reading that as a file fails below and
        // prints it, which keeps assertions out of the threads.
        paths[static_cast<std::size_t>(i)] = p ? p->string() : p.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::ranges::sort(paths);
  // Sorting brings equal paths next to each other, as unique compares neighbours. It returns the
  // leftover tail, which is empty when every path is different.
  EXPECT_EQ(std::ranges::unique(paths).begin(), paths.end());
  for (const auto& p : paths) {
    auto back = read_png(p);
    ASSERT_TRUE(back) << p << ": " << back.error();
    // Different names are not enough: a file written by two saves at once would show up here as
    // damaged or wrong.
    EXPECT_EQ(back->pixels, img.pixels);
  }
}

// A capture in the display's order (blue, green, red, a byte of no meaning) is saved as the
// opaque RGBA picture it stands for, and is left as it was.
TEST(Png, APictureInTheDisplaysOrderIsSavedAsItsRgbaForm) {
  test::TempDir dir;
  // Six pixels of four bytes. The fourth byte takes several values, so that a save which kept it
  // as transparency would give a different picture.
  const std::vector<std::uint8_t> bytes = {0x10, 0x20, 0x30, 0x00, 0xFF, 0x00, 0x00, 0x7F, 0x01, 0x02, 0x03, 0xFF,
                                           0x00, 0x00, 0xFF, 0x12, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00};
  platform::RgbaImage bgrx{3, 2, platform::PixelBytes(bytes.size()), platform::PixelOrder::bgrx};
  std::copy(bytes.begin(), bytes.end(), bgrx.pixels.begin());
  // The conversion works in place, so it is done on a copy; the original stays in display order
  // for the save below.
  platform::RgbaImage rgba = bgrx;
  platform::to_rgba(rgba);
  EXPECT_EQ(rgba.order, platform::PixelOrder::rgba);
  // The first pixel, 10 20 30 00, becomes 30 20 10 FF: blue and red change places and the fourth
  // byte is set to opaque.
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.pixels.begin(), rgba.pixels.end()),
            (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x02, 0x01, 0xFF,
                                       0xFF, 0x00, 0x00, 0xFF, 0xCC, 0xBB, 0xAA, 0xFF, 0x00, 0x00, 0x00, 0xFF}));
  auto a = save_screenshot(bgrx, dir.path(), "a_", "save: ", 6);
  auto b = save_screenshot(rgba, dir.path(), "b_", "save: ", 6);
  ASSERT_TRUE(a && b);
  auto file = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The files are compared byte for byte, so neither the pixels nor anything else in the PNG may
  // depend on the order the picture came in.
  EXPECT_EQ(file(*a), file(*b));
  auto back = read_png(*a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, rgba.pixels);
  // Saving must not reorder the caller's pixels while it writes them.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), bgrx.pixels.begin()));
}

TEST(ScreenshotFolder, InvalidUtf8PathIsRefused) {
  test::TempDir tmp;
  // The byte 0xFF does not occur in valid UTF-8, but Linux accepts it in a file name, so the
  // folder exists and can be written to.
  fs::path root = tmp.path() / "r\xFFoot";
  fs::create_directories(root);
  platform::RgbaImage img{1, 1, platform::PixelBytes(4, 9)};
  auto r = save_screenshot(img, root, kScreenshotPrefix, "Failed to save screenshot: ", 6);
  ASSERT_FALSE(r);
  // The message stands without the "Failed to save screenshot: " that was passed in: the path is
  // refused as such, not reported as a failed write.
  EXPECT_EQ(r.error(), "Invalid path");
}

}  // namespace
}  // namespace orbitane::desktop
