#include "uia/picker.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "core/log.hpp"
#include "core/trim.hpp"

namespace orbitane::uia {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ct = platform::control_type;

constexpr auto kReleasePoll = 50ms;     // waiting for the left button that started the picker
constexpr auto kPassPeriod = 30ms;      // one hovering pass
constexpr auto kHeldPoll = 10ms;        // while a button is held
constexpr std::int32_t kLeftDrag = 6;   // a left release further than this (x or y) is a drag
constexpr auto kDragSettle = 140ms;     // after a left drag, before the cursor is looked at again
constexpr auto kPickDelay = 30ms;       // between hiding the overlay and reading the left pick
constexpr std::int32_t kMiddleDrag = 8; // a middle drag reaches this in x and in y
constexpr std::int32_t kTitleBand = 80; // below a window's top edge, the window itself is meant
constexpr int kAncestors = 10;
constexpr auto kPulsePeriod = 20ms;
constexpr std::uint8_t kAlphaTop = 60, kAlphaTurn = 15, kAlphaStep = 4;
// A screen that cannot be read this long ends the run (the display went away).
constexpr auto kLostScreen = 2s;

std::atomic<bool> g_running{false};

struct Point {
  std::int32_t x = 0, y = 0;
};

platform::OverlayRect rect_of(const platform::ElementRect& r) { return {r.x, r.y, r.width, r.height}; }

// The overlay's pulse: two 20 ms timers taking turns, one lowering the opacity, one raising it.
// Timer messages are handled only at the top of a hovering pass, and one pending message of a
// timer stands for all its elapsed periods, so a pass makes at most one step; while a button is
// held no pass runs and the pulse stands still.
class Pulse {
 public:
  Pulse(platform::PickerOverlay& o, Clock::time_point start) : o_(o), due_(start + kPulsePeriod) {}

  void dispatch(Clock::time_point now) {
    if (now < due_) return;
    due_ = now + kPulsePeriod;
    std::uint8_t alpha = o_.alpha();
    if (fading_out_) {
      if (alpha <= kAlphaTurn) fading_out_ = false;
      else o_.set_alpha(static_cast<std::uint8_t>(alpha - kAlphaStep));
    } else {
      if (alpha >= kAlphaTop) fading_out_ = true;
      else o_.set_alpha(static_cast<std::uint8_t>(alpha + kAlphaStep));
    }
  }

 private:
  platform::PickerOverlay& o_;
  Clock::time_point due_;
  bool fading_out_ = true;
};

class Run {
 public:
  Run(Picker& p, platform::PickerSession& s) : p_(p), s_(s) {}

  // Waits for the left button that started the picker to come up.
  bool wait_for_release() {
    for (;;) {
      auto ptr = read_pointer();
      if (!ptr && lost_) return false;
      if (ptr && !ptr->left) return true;
      if (!p_.clock.sleep(kReleasePoll)) return false;
    }
  }

  Result<std::optional<UiaElementInfo>> hover(platform::PickerOverlay& overlay) {
    overlay_ = &overlay;
    overlay.set_alpha(kAlphaTop);
    Pulse pulse(overlay, p_.clock.now());
    for (;;) {
      pulse.dispatch(p_.clock.now());
      if (s_.escape_down()) return std::nullopt;
      auto ptr = read_pointer();
      if (lost_) return std::unexpected(lost_error());
      std::optional<platform::Element> hovered;
      if (ptr) hovered = hovered_at(ptr->x, ptr->y);
      if (ptr && ptr->left) return left_pick({ptr->x, ptr->y}, hovered);
      if (ptr && ptr->middle) return middle_pick({ptr->x, ptr->y}, hovered);
      if (hovered) highlight(*hovered);
      hovered.reset();
      if (!p_.clock.sleep(kPassPeriod)) return std::nullopt;
    }
  }

  bool cancelled() const { return cancelled_; }
  bool lost() const { return lost_; }
  std::string lost_error() const { return screen_error_; }

 private:
  // The pointer; nothing when it cannot be read. Reads that fail for kLostScreen in a row mark
  // the screen lost.
  std::optional<platform::PointerState> read_pointer() {
    auto ptr = s_.pointer();
    if (ptr) {
      failing_since_.reset();
      return *ptr;
    }
    auto now = p_.clock.now();
    if (!failing_since_) failing_since_ = now;
    if (now - *failing_since_ >= kLostScreen) {
      lost_ = true;
      screen_error_ = ptr.error();
    }
    return std::nullopt;
  }

  std::optional<platform::Element> element_at(std::int32_t x, std::int32_t y) {
    auto e = p_.automation.tree.element_at(x, y);
    if (!e || !*e) return std::nullopt;
    return **e;
  }

  std::optional<std::int32_t> control_type(const platform::Element& e) {
    auto info = p_.automation.tree.describe(e, platform::element_field::control_type);
    if (!info) return std::nullopt;
    return info->control_type;
  }

  std::optional<platform::ElementRect> rect(const platform::Element& e) {
    auto info = p_.automation.tree.describe(e, platform::element_field::rect);
    if (!info || !info->rect) return std::nullopt;
    return info->rect;
  }

  // The element under the point, or its window when the point lies in the window's title band
  // or on one of its bars.
  std::optional<platform::Element> hovered_at(std::int32_t x, std::int32_t y) {
    auto e = element_at(x, y);
    if (!e) return std::nullopt;
    std::optional<platform::Element> window;
    platform::Element at = *e;
    for (int i = 0; i < kAncestors; ++i) {
      auto parent = p_.automation.tree.parent(at);
      if (!parent || !*parent) break;
      at = **parent;
      if (auto t = control_type(at); t && *t == ct::window) {
        window = at;
        break;
      }
    }
    if (!window) return e;
    auto r = rect(*window);
    if (!r) return e;
    if (y >= r->y && y <= r->y + kTitleBand) return window;
    if (auto t = control_type(*e); t && (*t == ct::menu_bar || *t == ct::tool_bar || *t == ct::title_bar)) return window;
    return e;
  }

  void highlight(const platform::Element& e) {
    auto r = rect(e);
    if (!r) return;
    if (r->width <= 0 || r->height <= 0) {
      if (visible_) overlay_->hide();
      visible_ = false;
      return;
    }
    auto want = rect_of(*r);
    if (visible_ && last_ == want) return;
    visible_ = true;
    overlay_->place(want);
    last_ = want;
  }

  // Reads the pointer every 10 ms until `held` says the button is up; the last position read.
  template <class Held, class Each>
  std::optional<Point> until_released(Point from, Held held, Each each) {
    Point at = from;
    for (;;) {
      if (!p_.clock.sleep(kHeldPoll)) {
        cancelled_ = true;
        return std::nullopt;
      }
      auto ptr = read_pointer();
      if (lost_) return std::nullopt;
      if (ptr) at = {ptr->x, ptr->y};
      if (ptr && !held(*ptr)) return at;
      each(at);
    }
  }

  Result<std::optional<UiaElementInfo>> left_pick(Point press, std::optional<platform::Element> hovered) {
    bool text_cursor = is_ibeam_cursor(s_);
    auto release = until_released(press, [](const platform::PointerState& p) { return p.left; }, [](Point) {});
    if (!release) return ended();
    bool drag = std::abs(release->x - press.x) > kLeftDrag || std::abs(release->y - press.y) > kLeftDrag;
    if (drag) {
      if (!p_.clock.sleep(kDragSettle)) return std::nullopt;
      text_cursor = text_cursor || is_ibeam_cursor(s_);
      if (auto at = element_at(release->x, release->y)) hovered = at;
    }
    overlay_->hide();
    visible_ = false;
    if (!p_.clock.sleep(kPickDelay)) return std::nullopt;
    auto fallback = window_info_at_point(p_.automation, s_, p_.windows, release->x, release->y);
    if (!hovered) return fallback;
    auto record = p_.parse_element_info(p_.automation, *hovered);
    if (!record) return fallback;
    if (fallback) fill_missing_fields(*record, std::move(*fallback));
    if (text_cursor) record->is_text_cursor = true;
    return std::optional<UiaElementInfo>(std::move(*record));
  }

  Result<std::optional<UiaElementInfo>> middle_pick(Point press, std::optional<platform::Element> kept) {
    auto span = [&](Point a) {
      return platform::OverlayRect{std::min(a.x, press.x), std::min(a.y, press.y), std::abs(a.x - press.x),
                                   std::abs(a.y - press.y)};
    };
    auto far_enough = [&](Point a) {
      return std::abs(a.x - press.x) >= kMiddleDrag && std::abs(a.y - press.y) >= kMiddleDrag;
    };
    overlay_->take_input(true);
    std::optional<platform::OverlayRect> shown;
    auto release = until_released(
        press, [](const platform::PointerState& p) { return p.middle; },
        [&](Point at) {
          if (!far_enough(at)) return;
          auto r = span(at);
          if (shown && *shown == r) return;
          overlay_->place(r);
          shown = r;
        });
    overlay_->take_input(false);
    overlay_->hide();
    visible_ = false;
    if (!release) return ended();

    platform::OverlayRect region;
    std::string source;
    if (far_enough(*release)) {
      region = span(*release);
      source = "middle_drag_region";
    } else {
      if (!kept) return std::nullopt;
      auto r = rect(*kept);
      if (!r || r->width <= 0 || r->height <= 0) return std::nullopt;
      region = rect_of(*r);
      source = "middle_click_element";
    }
    std::int32_t cx = region.x + region.width / 2, cy = region.y + region.height / 2;
    std::optional<platform::Element> picked = element_at(cx, cy);
    if (!picked) picked = kept;
    auto fallback = window_info_at_point(p_.automation, s_, p_.windows, cx, cy);
    auto mark = [&](UiaElementInfo& r) {
      r.ocr_capture_requested = true;
      r.ocr_capture_region = std::array<std::int32_t, 4>{region.x, region.y, region.width, region.height};
      r.ocr_capture_source = source;
    };
    if (picked) {
      if (auto record = p_.parse_element_info(p_.automation, *picked)) {
        if (fallback) fill_missing_fields(*record, std::move(*fallback));
        mark(*record);
        return std::optional<UiaElementInfo>(std::move(*record));
      }
    }
    if (!fallback) return std::nullopt;
    mark(*fallback);
    return fallback;
  }

  // The end of a pick that did not see its button come up.
  Result<std::optional<UiaElementInfo>> ended() {
    if (lost_) return std::unexpected(lost_error());
    return std::nullopt;
  }

  Picker& p_;
  platform::PickerSession& s_;
  platform::PickerOverlay* overlay_ = nullptr;
  bool visible_ = false;
  platform::OverlayRect last_;
  bool cancelled_ = false;
  bool lost_ = false;
  std::string screen_error_;
  std::optional<Clock::time_point> failing_since_;
};

bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

bool is_ibeam_cursor(platform::PickerSession& s) {
  auto name = s.cursor_name();
  return name && (*name == "text" || *name == "xterm" || *name == "ibeam");
}

std::optional<UiaElementInfo> window_info_at_point(Automation& a, platform::PickerSession& s,
                                                   platform::TopLevelWindows& windows, std::int32_t x, std::int32_t y) {
  auto id = s.window_at(x, y);
  if (!id || !*id) return std::nullopt;
  auto list = windows.list();
  if (!list) return std::nullopt;
  auto w = std::find_if(list->begin(), list->end(), [&](const platform::TopLevelWindow& t) { return t.id == **id; });
  if (w == list->end()) return std::nullopt;
  std::optional<std::string> process = w->pid != 0 ? get_process_image_name(a, w->pid) : std::nullopt;
  UiaElementInfo r;
  r.name = !blank(w->title) ? w->title : process ? *process : std::string("受限窗口");
  r.class_name = w->class_name;
  r.control_type = "Window";
  if (w->width > 0 && w->height > 0) {
    r.bounding_rectangle = std::array<double, 4>{static_cast<double>(w->x), static_cast<double>(w->y),
                                                 static_cast<double>(w->width), static_cast<double>(w->height)};
  }
  if (w->pid != 0) r.process_id = w->pid;
  r.process_name = process;
  if (!blank(w->title)) r.window_title = w->title;
  r.framework_id = "Win32Fallback";
  return r;
}

void fill_missing_fields(UiaElementInfo& record, UiaElementInfo fallback) {
  if (blank(record.name)) record.name = std::move(fallback.name);
  if (blank(record.class_name)) record.class_name = std::move(fallback.class_name);
  if (!record.bounding_rectangle) record.bounding_rectangle = fallback.bounding_rectangle;
  if (!record.process_id) record.process_id = fallback.process_id;
  if (!record.process_name) record.process_name = std::move(fallback.process_name);
  if (!record.window_title) record.window_title = std::move(fallback.window_title);
}

Result<std::optional<UiaElementInfo>> run_picker_loop(Picker& p) {
  auto session = p.screen.open();
  if (!session) return std::unexpected(session.error());
  auto& s = **session;
  Run run(p, s);
  if (!run.wait_for_release()) {
    if (run.lost()) return std::unexpected(run.lost_error());
    return std::nullopt;
  }
  if (auto root = get_uia_instance(p.automation); !root) return std::unexpected(root.error());
  // A middle press would also reach the program under the pointer, which may paste its primary
  // selection into the document there: while the picker runs, middle presses come to it alone.
  if (auto held = s.hold_middle_button(); !held) log::warn(fmt::format("[UIA] picker: {}", held.error()));
  auto overlay = s.create_overlay();
  if (!overlay) return std::unexpected(overlay.error());
  auto result = run.hover(**overlay);
  overlay->reset();  // off the screen before the session (and its grab) ends
  return result;
}

Result<OrderedJson> cmd_picker_enter_mode(Picker& p) {
  if (g_running.exchange(true)) return fail_text(kPickerBusyText);
  struct Release {
    ~Release() { g_running = false; }
  } release;
  try {
    auto r = run_picker_loop(p);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
  } catch (const std::exception& e) {
    log::error(fmt::format("[UIA] picker failed: {}", e.what()));
    return fail_text(kPickerTaskFailedText);
  } catch (...) {
    return fail_text(kPickerTaskFailedText);
  }
}

}  // namespace orbitane::uia
