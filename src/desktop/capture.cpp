/*
 * Turns a capture request into a rectangle of screen pixels, saves it as PNG and reports the
 * rectangle with its scale factor. capture_screenshot picks the mode: a named request falls back
 * to the foreground window and then to a monitor, a foreground request falls back to a monitor.
 * Those modes end in save(), while capture_region crops the image of a whole monitor and saves the
 * crop itself. Window lists are snapshots, so a step that may move a window is followed by a new
 * listing.
 */
#include "desktop/capture.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/screenshot_file.hpp"
#include "desktop/window_search.hpp"

namespace orbitane::desktop {
namespace {

using platform::Monitor;
using platform::RgbaImage;
using platform::TopLevelWindow;

// A rectangle of the desktop. The origin is signed because a monitor to the left of or above the
// primary one has negative coordinates.
struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Area area_of(const TopLevelWindow& w) { return {w.x, w.y, w.width, w.height}; }

// Positions are added in 64 bits: x + width / 2 can pass the 32-bit range.
std::int64_t centre(std::int32_t origin, std::uint32_t size) { return std::int64_t{origin} + size / 2; }

// Both edges count as inside, so a point on a shared border belongs to two monitors and callers
// take the first in list order. With monitors spanning 0 to 1920 and 1920 to 3840, cx = 1920
// matches both. capture_region uses a half-open test instead.
bool holds_inclusive(const Monitor& m, std::int64_t cx, std::int64_t cy) {
  return m.x <= cx && cx <= std::int64_t{m.x} + m.width && m.y <= cy && cy <= std::int64_t{m.y} + m.height;
}

// The scale factor of the first monitor that holds the window's centre (edges included); 1.0 when
// none does or the monitors cannot be listed.
double window_scale(platform::Platform& p, const Area& a) {
  auto monitors = p.monitors->list();
  if (!monitors) return 1.0;
  std::int64_t cx = centre(a.x, a.width), cy = centre(a.y, a.height);
  for (const auto& m : *monitors) {
    if (holds_inclusive(m, cx, cy)) {
      log::outf("[Screenshot] 窗口中心所在显示器 {} 的缩放比例: {}", log::quoted(m.name), m.scale_factor);
      return m.scale_factor;
    }
  }
  return 1.0;
}

// Holds references only, so it must not outlive the arguments of the capture_screenshot call that
// builds it.
struct Context {
  platform::Platform& p;
  const DesktopSettings& settings;
  const std::optional<std::string>& flow_id;
};

// `a` and `scale` are reported, not applied to the image, so `a` has to be the rectangle `img` was
// captured from.
Result<ScreenshotResult> save(const Context& ctx, const RgbaImage& img, const Area& a, double scale) {
  auto folder = screenshot_folder(ctx.flow_id, ctx.settings);
  if (!folder) return fail_text(folder.error());
  auto path = save_screenshot(img, *folder, kScreenshotPrefix, "Failed to save screenshot: ", ctx.settings.png_level);
  if (!path) return fail_text(path.error());
  log::outf("[Screenshot] 已保存: {} (x={}, y={})", log::quoted(path->string()), a.x, a.y);
  return ScreenshotResult{path->string(), a.x, a.y, a.width, a.height, scale};
}

// The platform is asked for a rectangle, not for a window id, so `w` must come from a list taken
// after any restore or raise. `capture_error` is the mode's own prefix for the failure text.
Result<ScreenshotResult> capture_window(const Context& ctx, const TopLevelWindow& w, double scale,
                                        std::string_view capture_error) {
  Area a = area_of(w);
  log::outf("[Screenshot] 截取窗口 {} ({}, {}, {}x{})", log::quoted(w.title), a.x, a.y, a.width, a.height);
  auto img = ctx.p.pixels->capture(a.x, a.y, a.width, a.height);
  if (!img) return fail("{}{}", capture_error, img.error());
  return save(ctx, *img, a, scale);
}

// The foreground window's title as the capture searches for it ("Unknown" when it has none).
std::string foreground_title(platform::WindowId id, const Result<std::vector<TopLevelWindow>>& all) {
  // A failed listing gives "Unknown" here; foreground_capture reports the listing error itself
  // once it has logged the title.
  if (all) {
    for (const auto& w : *all) {
      if (w.id == id && !w.title.empty()) return w.title;
    }
  }
  return "Unknown";
}

// Returns the first window in list order whose title contains the text, so "Notes" also finds
// "Notes - Draft". The pointer leads into `list`, which has to stay alive while it is used.
const TopLevelWindow* first_titled(const std::vector<TopLevelWindow>& list, std::string_view title) {
  std::string needle = utf8::to_lower(title);
  for (const auto& w : list) {
    if (contains_lower(w.title, needle)) return &w;
  }
  return nullptr;
}

// An explicit index is used as given. Without one the default is 0, and after a failed window
// search the monitor that holds the centre of the foreground window replaces it. That lookup is
// best effort: if any part of it fails or finds nothing, index stays 0.
Result<ScreenshotResult> monitor_mode(const Context& ctx, std::optional<std::uint64_t> monitor_index, bool window_asked) {
  auto monitors = ctx.p.monitors->list();
  if (!monitors) return fail("Failed to list monitors: {}", monitors.error());
  std::uint64_t index = monitor_index.value_or(0);
  if (!monitor_index && window_asked) {
    // A window was asked for and not found: the monitor the foreground window is on.
    auto fg = ctx.p.windows->foreground();
    if (fg && *fg) {
      auto all = ctx.p.windows->list();
      if (all) {
        for (const auto& w : *all) {
          if (w.id != **fg) continue;
          std::int64_t cx = centre(w.x, w.width), cy = centre(w.y, w.height);
          for (std::size_t i = 0; i < monitors->size(); ++i) {
            if (holds_inclusive((*monitors)[i], cx, cy)) {
              index = i;
              log::outf("[Screenshot] 前台窗口所在显示器: {}", index);
              break;
            }
          }
          break;
        }
      }
    }
  }
  // Indexes start at 0, so index 2 of two monitors fails. An empty monitor list ends here too, as
  // 0 is not below a size of 0.
  if (index >= monitors->size()) {
    return fail("Monitor index {} not found. Available monitors: {}", index, monitors->size());
  }
  const Monitor& m = (*monitors)[index];
  log::outf("[Screenshot] 截取显示器 {}: {} ({}, {}, {}x{})", index, log::quoted(m.name), m.x, m.y, m.width, m.height);
  auto img = ctx.p.pixels->capture(m.x, m.y, m.width, m.height);
  if (!img) return fail("Monitor capture failed: {}", img.error());
  return save(ctx, *img, {m.x, m.y, m.width, m.height}, m.scale_factor);
}

// The foreground window found again in the capture list; nothing sends the caller on to the
// monitor mode. `scaled` applies the window-centre rule (the fallback of a named request does not).
std::optional<Result<ScreenshotResult>> foreground_capture(const Context& ctx, bool scaled) {
  auto fg = ctx.p.windows->foreground();
  // A failed query and a missing foreground window are treated alike: both let the caller go on to
  // the monitor mode.
  if (!fg || !*fg) return std::nullopt;
  auto all = ctx.p.windows->list();
  std::string title = foreground_title(**fg, all);
  log::outf("[Screenshot] 前台窗口: {}", log::quoted(title));
  // An error inside the optional is a final answer and stops the fallback, unlike nullopt.
  if (!all) return Result<ScreenshotResult>(fail("Failed to list windows: {}", all.error()));
  auto capturable = capturable_windows(*all);
  // `w` points into `capturable`, so that list has to stay in scope until the capture is done.
  const TopLevelWindow* w = first_titled(capturable, title);
  if (!w) {
    log::outf("[Screenshot] 未找到前台窗口 {}，改为截取整个屏幕", log::quoted(title));
    return std::nullopt;
  }
  double scale = scaled ? window_scale(ctx.p, area_of(*w)) : 1.0;
  return capture_window(ctx, *w, scale, "FG capture failed: ");
}

// The window test of the named mode: a shown, non-tool window with an area whose process file
// name, else whose title, contains the name.
bool names_window(const TopLevelWindow& w, std::string_view name_lower) {
  // `name_lower` must already be in lower case; named_mode lowers it once for both of its
  // searches.
  if (!w.visible || w.tool_window || w.width == 0 || w.height == 0) return false;
  if (!w.process_name.empty() && contains_lower(w.process_name, name_lower)) return true;
  return !w.title.empty() && contains_lower(w.title, name_lower);
}

// Makes two passes over separate window lists. The first finds a window by process file name or
// title and raises it; the second searches the capturable windows by application name or title and
// captures the first match. The second pass runs even when the first found nothing.
Result<ScreenshotResult> named_mode(const Context& ctx, const std::string& app_name,
                                    std::optional<std::uint64_t> monitor_index) {
  log::outf("[Screenshot] 查找窗口: {}", log::quoted(app_name));
  std::string name = utf8::to_lower(app_name);
  // A failed listing is passed over here, since the listing after the raise reports its own error.
  if (auto all = ctx.p.windows->list()) {
    auto it = std::find_if(all->begin(), all->end(), [&](const TopLevelWindow& w) { return names_window(w, name); });
    if (it != all->end()) {
      log::outf("[Screenshot] 找到窗口 {}，置于前台", log::quoted(it->title));
      // Restoring and activating are best effort: their results are dropped and the capture is
      // tried anyway.
      if (it->minimized) (void)ctx.p.window_actions->restore(it->id);
      (void)ctx.p.window_actions->activate(it->id);
      // The raise takes effect on screen with a delay, so the thread waits before listing and
      // capturing.
      std::this_thread::sleep_for(ctx.settings.raise_wait);
    }
  }
  // Listed again because a restore can change a window's position and size, and the capture goes
  // by the rectangle in the list.
  auto all = ctx.p.windows->list();
  if (!all) return fail("Failed to list windows: {}", all.error());
  for (const auto& w : capturable_windows(*all)) {
    if (contains_lower(application_name(w), name) || contains_lower(w.title, name)) {
      log::outf("[Screenshot] 截取窗口 {}，应用 {}", log::quoted(w.title), log::quoted(application_name(w)));
      return capture_window(ctx, w, window_scale(ctx.p, area_of(w)), "Window capture failed: ");
    }
  }
  log::outf("[Screenshot] 没有可截取的窗口匹配 {}，尝试前台窗口", log::quoted(app_name));
  if (auto r = foreground_capture(ctx, false)) return std::move(*r);
  return monitor_mode(ctx, monitor_index, true);
}

}  // namespace

// OrderedJson keeps insertion order, so the order of these pairs is the key order of the answer.
OrderedJson screenshot_json(const ScreenshotResult& r) {
  return OrderedJson{{"path", r.path},     {"x", r.x},
                     {"y", r.y},           {"width", r.width},
                     {"height", r.height}, {"scale_factor", r.scale_factor}};
}

Result<ScreenshotResult> capture_screenshot(platform::Platform& p, const DesktopSettings& settings,
                                            const std::optional<std::string>& app_name,
                                            const std::optional<std::string>& flow_id,
                                            std::optional<std::uint64_t> monitor_index) {
  Context ctx{p, settings, flow_id};
  // Tested before the named mode, which would otherwise search for a window with this text in its
  // name.
  if (app_name && *app_name == kForegroundAppName) {
    log::out("[Screenshot] 前台窗口模式");
    if (auto r = foreground_capture(ctx, true)) return std::move(*r);
    return monitor_mode(ctx, monitor_index, true);
  }
  if (app_name) return named_mode(ctx, *app_name, monitor_index);
  // With false, a request without a monitor index takes monitor 0 and does not look at the
  // foreground window.
  return monitor_mode(ctx, monitor_index, false);
}

// Chooses one monitor, clips the region to it, captures that monitor whole and copies the clipped
// part out. On a 1920x1080 monitor at (0, 0), a 200x50 region at (1800, 100) has its centre at
// (1900, 125); its right edge is clipped from 2000 to 1920, which leaves 120x50 at (1800, 100).
Result<ScreenshotResult> capture_region(platform::Platform& p, const DesktopSettings& settings, std::int32_t x,
                                        std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        const std::optional<std::string>& flow_id) {
  if (width == 0 || height == 0) return fail_text("Region width and height must be greater than 0");
  auto monitors = p.monitors->list();
  if (!monitors) return fail("Failed to list monitors: {}", monitors.error());
  if (monitors->empty()) return fail_text("No monitors found for region screenshot");
  std::int64_t cx = centre(x, width), cy = centre(y, height);
  // The edges are kept in 64 bits, because x + width can pass the 32-bit range.
  std::int64_t rx = x, ry = y, rr = rx + width, rb = ry + height;
  auto right = [](const Monitor& m) { return std::int64_t{m.x} + m.width; };
  auto bottom = [](const Monitor& m) { return std::int64_t{m.y} + m.height; };
  // Half-open, so a centre on a shared edge belongs to one monitor only: with monitors spanning 0
  // to 1920 and 1920 to 3840, a centre at 1920 picks the second.
  auto chosen = std::find_if(monitors->begin(), monitors->end(), [&](const Monitor& m) {
    return m.x <= cx && cx < right(m) && m.y <= cy && cy < bottom(m);
  });
  if (chosen == monitors->end()) {
    // The centre can lie in a gap or beyond the monitors while the region still overlaps one. The
    // comparisons are strict, so merely touching an edge does not count.
    chosen = std::find_if(monitors->begin(), monitors->end(), [&](const Monitor& m) {
      return rx < right(m) && rr > m.x && ry < bottom(m) && rb > m.y;
    });
  }
  if (chosen == monitors->end()) return fail_text("Region does not intersect any monitor");
  const Monitor& m = *chosen;
  std::int64_t left = std::max<std::int64_t>(rx, m.x), top = std::max<std::int64_t>(ry, m.y);
  std::int64_t clip_r = std::min(rr, right(m)), clip_b = std::min(rb, bottom(m));
  // The sizes are cast to unsigned further down, where a negative one would wrap to a huge value.
  if (clip_r - left <= 0 || clip_b - top <= 0) return fail_text("Region is outside the selected monitor");
  auto img = p.pixels->capture(m.x, m.y, m.width, m.height);
  if (!img) return fail("Region monitor capture failed: {}", img.error());
  // Turns desktop coordinates into image coordinates: a left edge of 2000 on a monitor that starts
  // at 1920 becomes column 80.
  std::int64_t ox = std::max<std::int64_t>(left - m.x, 0), oy = std::max<std::int64_t>(top - m.y, 0);
  // The image's own size is what bounds the copy, in case it is smaller than the monitor's listed
  // size. With the origin inside, the subtractions below stay positive.
  if (ox >= img->width || oy >= img->height) return fail_text("Region crop origin is outside captured image");
  auto cw = static_cast<std::uint32_t>(std::min<std::int64_t>(img->width - ox, clip_r - left));
  auto ch = static_cast<std::uint32_t>(std::min<std::int64_t>(img->height - oy, clip_b - top));
  if (cw == 0 || ch == 0) return fail_text("Region crop size became empty after monitor clipping");
  RgbaImage crop;
  crop.width = cw;
  crop.height = ch;
  // The bytes are copied unconverted, so the crop has to carry the same channel order.
  crop.order = img->order;
  // Widened before multiplying: at four bytes a pixel, 40000x30000 needs 4.8 billion bytes, more
  // than 32 bits can hold.
  crop.pixels.resize(std::size_t{cw} * ch * 4);
  for (std::uint32_t r = 0; r < ch; ++r) {
    // Rows are taken as tightly packed. With an image 1920 wide, oy = 100 and ox = 1800, row 0 of
    // the crop starts at (100 * 1920 + 1800) * 4 = 775200.
    const std::uint8_t* src = img->pixels.data() + ((static_cast<std::size_t>(oy) + r) * img->width + ox) * 4;
    std::copy(src, src + std::size_t{cw} * 4, crop.pixels.data() + std::size_t{r} * cw * 4);
  }
  auto folder = screenshot_folder(flow_id, settings);
  if (!folder) return fail_text(folder.error());
  auto path = save_screenshot(crop, *folder, kRegionPrefix, "Failed to save region screenshot: ", settings.png_level);
  if (!path) return fail_text(path.error());
  // The casts lose nothing, since left and top are each the larger of two 32-bit values.
  auto ax = static_cast<std::int32_t>(left), ay = static_cast<std::int32_t>(top);
  log::outf("[Screenshot] 区域截图已保存: {} 偏移 ({}, {}) 大小 {}x{}", log::quoted(path->string()), ax, ay, cw, ch);
  // The answer describes the clipped rectangle, which can be smaller than the one asked for.
  return ScreenshotResult{path->string(), ax, ay, cw, ch, m.scale_factor};
}

Result<OrderedJson> take_screenshot(platform::Platform& p, const DesktopSettings& settings,
                                    const std::optional<std::string>& app_name,
                                    const std::optional<std::string>& flow_id,
                                    std::optional<std::uint64_t> monitor_index) {
  auto r = capture_screenshot(p, settings, app_name, flow_id, monitor_index);
  if (!r) return fail_text(r.error());
  return screenshot_json(*r);
}

Result<OrderedJson> take_region_screenshot(platform::Platform& p, const DesktopSettings& settings, std::int32_t x,
                                           std::int32_t y, std::uint32_t width, std::uint32_t height,
                                           const std::optional<std::string>& flow_id) {
  auto r = capture_region(p, settings, x, y, width, height, flow_id);
  if (!r) return fail_text(r.error());
  return screenshot_json(*r);
}

}  // namespace orbitane::desktop
