/*
 * Simulates a window in memory: operations change fields under mu_ and can be read back, with no
 * real window behind them. Most go through op() first, which logs the attempt and decides whether
 * it may proceed. Changes of visibility or size, and closing, are reported to callbacks once the
 * lock is released, so a callback can query the window again. Closing is final: op() then refuses
 * whatever is asked through it.
 */
#include "shell/headless/headless_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orbitane::shell {

// config_ is declared first and so initialised first; the other fields read it, not the moved-from
// parameter. It keeps the values the window was created with, while the copies follow later
// changes.
HeadlessWindow::HeadlessWindow(WindowConfig config, std::uint64_t id)
    : config_(std::move(config)),
      id_(id),
      visible_(config_.visible),
      width_(config_.width),
      height_(config_.height),
      skip_taskbar_(config_.skip_taskbar),
      maximized_(config_.maximized),
      fullscreen_(config_.fullscreen),
      resizable_(config_.resizable) {}

MonitorInfo headless_monitor() { return {"browser", {0, 0}, {1920, 1080}, 1.0}; }

// The caller must hold mu_. The name is logged before the checks, so refused attempts appear in
// calls() too. A closed window reports that ahead of an injected failure.
Status HeadlessWindow::op(const std::string& name) const {
  calls_.push_back(name);
  if (closed_) return fail_text("window closed");
  if (auto it = failures_.find(name); it != failures_.end()) return fail_text(it->second);
  return {};
}

// #NAME makes the logged name equal the method name, which is also the key inject_failure() needs.
#define ORBITANE_WINDOW_OP(NAME, BODY)      \
  Status HeadlessWindow::NAME() {           \
    std::lock_guard lk(mu_);                \
    if (auto st = op(#NAME); !st) return st; \
    BODY;                                   \
    return {};                              \
  }
ORBITANE_WINDOW_OP(set_focus, focused_ = true)
ORBITANE_WINDOW_OP(unminimize, minimized_ = false)
ORBITANE_WINDOW_OP(minimize, minimized_ = true; focused_ = false)
#undef ORBITANE_WINDOW_OP

void HeadlessWindow::changed(std::string_view state) {
  // Call it without mu_: the listener gets the window, and its locking methods would block on a
  // mutex already held by this thread.
  if (on_change_) on_change_(*this, state);
}

Status HeadlessWindow::show() {
  bool was = false;
  {
    std::lock_guard lk(mu_);
    if (auto st = op("show"); !st) return st;
    // exchange() yields the old value, so showing a visible window succeeds without a second
    // "shown".
    was = std::exchange(visible_, true);
  }
  if (!was) changed("shown");
  return {};
}

Status HeadlessWindow::hide() {
  bool was = false;
  {
    std::lock_guard lk(mu_);
    if (auto st = op("hide"); !st) return st;
    was = std::exchange(visible_, false);
    // Focus is dropped even if the window was already hidden.
    focused_ = false;
  }
  if (was) changed("hidden");
  return {};
}

std::pair<double, double> HeadlessWindow::logical_size() const {
  std::lock_guard lk(mu_);
  return {width_, height_};
}

Status HeadlessWindow::close() {
  std::function<void(HeadlessWindow&)> closed;
  {
    std::lock_guard lk(mu_);
    if (auto st = op("close"); !st) return st;
    closed_ = true;
    visible_ = false;
    focused_ = false;
    // The swap empties on_closed_, so the callback can run just once. Closing is reported through
    // it alone, not through changed().
    closed.swap(on_closed_);
  }
  if (closed) closed(*this);
  return {};
}

Status HeadlessWindow::popup_menu(std::vector<MenuEntry> entries, std::optional<PhysicalPosition> at, MenuChosen chosen) {
  std::lock_guard lk(mu_);
  if (auto st = op("popup_menu"); !st) return st;
  if (closed_) return fail_text("window closed");
  // A menu still open is replaced, and its handler is dropped without being called.
  menu_ = OpenMenu{std::move(entries), at};
  menu_chosen_ = std::move(chosen);
  return {};
}

std::optional<HeadlessWindow::OpenMenu> HeadlessWindow::open_menu() const {
  std::lock_guard lk(mu_);
  return menu_;
}

bool HeadlessWindow::choose_menu_entry(const std::string& id) {
  MenuChosen chosen;
  {
    std::lock_guard lk(mu_);
    if (!menu_) return false;
    menu_.reset();
    // Taken out rather than copied, as the handler belongs to this one popup. It runs unlocked, so
    // it may open another menu.
    chosen.swap(menu_chosen_);
  }
  if (chosen) chosen(id);
  return true;
}

Result<bool> HeadlessWindow::is_focused() const {
  std::lock_guard lk(mu_);
  if (auto st = op("is_focused"); !st) return fail_text(st.error());
  return focused_;
}

Status HeadlessWindow::set_size(double width, double height) {
  bool same = false;
  {
    std::lock_guard lk(mu_);
    if (auto st = op("set_size"); !st) return st;
    // An exact comparison: setting the current size again succeeds but sends no "resized".
    same = width_ == width && height_ == height;
    width_ = width;
    height_ = height;
  }
  if (!same) changed("resized");
  return {};
}

Result<PhysicalSize> HeadlessWindow::inner_size() const {
  std::lock_guard lk(mu_);
  if (auto st = op("inner_size"); !st) return fail_text(st.error());
  // Logical size times scale, halves rounded away from zero: a width of 1001 at scale 1.5 gives
  // 1501.5, so 1502.
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(width_ * scale_)),
                      static_cast<std::uint32_t>(std::lround(height_ * scale_))};
}

// The lock must end before inner_size() takes it again, since mu_ is not recursive. A successful
// call logs "outer_size" and then "inner_size", and a failure injected for inner_size fails this
// one too.
Result<PhysicalSize> HeadlessWindow::outer_size() const {
  {
    std::lock_guard lk(mu_);
    if (auto st = op("outer_size"); !st) return fail_text(st.error());
  }
  return inner_size();
}

Result<PhysicalPosition> HeadlessWindow::outer_position() const {
  std::lock_guard lk(mu_);
  if (auto st = op("outer_position"); !st) return fail_text(st.error());
  return PhysicalPosition{x_, y_};
}

Status HeadlessWindow::set_skip_taskbar(bool skip) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_skip_taskbar"); !st) return st;
  skip_taskbar_ = skip;
  return {};
}

Status HeadlessWindow::set_theme(std::optional<std::string> theme) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_theme"); !st) return st;
  theme_ = std::move(theme);
  return {};
}

Result<std::optional<std::string>> HeadlessWindow::theme() const {
  std::lock_guard lk(mu_);
  if (auto st = op("theme"); !st) return fail_text(st.error());
  return theme_;
}

Status HeadlessWindow::start_dragging() {
  std::lock_guard lk(mu_);
  return op("start_dragging");
}

// The edge is ignored. The attempt is logged even when a fixed-size window refuses it.
Status HeadlessWindow::start_resize_dragging(ResizeEdge) {
  std::lock_guard lk(mu_);
  if (auto st = op("start_resize_dragging"); !st) return st;
  if (!resizable_) return fail_text("the window is not resizable");
  return {};
}

// Setter and getter are logged under their own names, so either can be made to fail alone. Setting
// a flag does not call the change listener.
#define ORBITANE_WINDOW_FLAG(SETTER, GETTER, FIELD)   \
  Status HeadlessWindow::SETTER(bool on) {            \
    std::lock_guard lk(mu_);                          \
    if (auto st = op(#SETTER); !st) return st;        \
    FIELD = on;                                       \
    return {};                                        \
  }                                                   \
  Result<bool> HeadlessWindow::GETTER() const {       \
    std::lock_guard lk(mu_);                          \
    if (auto st = op(#GETTER); !st) return fail_text(st.error()); \
    return FIELD;                                     \
  }
ORBITANE_WINDOW_FLAG(set_maximized, is_maximized, maximized_)
ORBITANE_WINDOW_FLAG(set_fullscreen, is_fullscreen, fullscreen_)
ORBITANE_WINDOW_FLAG(set_resizable, is_resizable, resizable_)
#undef ORBITANE_WINDOW_FLAG

Status HeadlessWindow::set_min_size(std::optional<std::pair<double, double>> size) {
  bool grew = false;
  {
    std::lock_guard lk(mu_);
    if (auto st = op("set_min_size"); !st) return st;
    // No value removes the minimum and leaves the size as it is.
    min_size_ = size;
    // A window smaller than its new minimum grows to it.
    if (size && (width_ < size->first || height_ < size->second)) {
      // Each side grows on its own: 300 by 900 with a minimum of 400 by 600 becomes 400 by 900.
      width_ = std::max(width_, size->first);
      height_ = std::max(height_, size->second);
      grew = true;
    }
  }
  if (grew) changed("resized");
  return {};
}

Status HeadlessWindow::center() {
  std::lock_guard lk(mu_);
  if (auto st = op("center"); !st) return st;
  const MonitorInfo m = headless_monitor();
  // Works in physical pixels. At scale 1 an 800 by 600 window lands at (1920 - 800) / 2 = 560 and
  // (1080 - 600) / 2 = 240. The casts to int keep the subtraction signed, so a window 2000 wide
  // gets x = -40 instead of wrapping around.
  x_ = m.position.x + (static_cast<int>(m.size.width) - static_cast<int>(std::lround(width_ * scale_))) / 2;
  y_ = m.position.y + (static_cast<int>(m.size.height) - static_cast<int>(std::lround(height_ * scale_))) / 2;
  return {};
}

// A record has no frame: the page starts at the window's corner.
Result<PhysicalPosition> HeadlessWindow::inner_position() const {
  std::lock_guard lk(mu_);
  if (auto st = op("inner_position"); !st) return fail_text(st.error());
  return PhysicalPosition{x_, y_};
}

Status HeadlessWindow::set_icon(IconPixels icon) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_icon"); !st) return st;
  icon_ = std::move(icon);
  return {};
}

Result<std::optional<MonitorInfo>> HeadlessWindow::current_monitor() const {
  std::lock_guard lk(mu_);
  if (auto st = op("current_monitor"); !st) return fail_text(st.error());
  return std::optional<MonitorInfo>(headless_monitor());
}

Result<bool> HeadlessWindow::is_visible() const {
  std::lock_guard lk(mu_);
  if (auto st = op("is_visible"); !st) return fail_text(st.error());
  return visible_;
}

Result<bool> HeadlessWindow::is_minimized() const {
  std::lock_guard lk(mu_);
  if (auto st = op("is_minimized"); !st) return fail_text(st.error());
  return minimized_;
}

Result<double> HeadlessWindow::scale_factor() const {
  std::lock_guard lk(mu_);
  if (auto st = op("scale_factor"); !st) return fail_text(st.error());
  return scale_;
}

Status HeadlessWindow::set_position(int x, int y) {
  std::lock_guard lk(mu_);
  if (auto st = op("set_position"); !st) return st;
  x_ = x;
  y_ = y;
  return {};
}

// The number given at construction, not a handle of the operating system.
Result<std::uint64_t> HeadlessWindow::native_handle() const {
  std::lock_guard lk(mu_);
  if (auto st = op("native_handle"); !st) return fail_text(st.error());
  return id_;
}

// The failure stays in force for later calls; injecting again just replaces its text. Names are
// not checked, so a misspelt one has no effect.
void HeadlessWindow::inject_failure(const std::string& op_name, std::string error) {
  std::lock_guard lk(mu_);
  failures_[op_name] = std::move(error);
}

// Not logged, and allowed after closing. The logical size stays while the physical one follows:
// 800 wide at 1.5 reads as 1200.
void HeadlessWindow::set_scale_factor(double s) {
  std::lock_guard lk(mu_);
  scale_ = s;
}

// These readers bypass op(): they work on a closed window, ignore injected failures and leave no
// trace in calls(), so a test can inspect state without altering the log.
bool HeadlessWindow::visible() const { std::lock_guard lk(mu_); return visible_; }
bool HeadlessWindow::minimized() const { std::lock_guard lk(mu_); return minimized_; }
bool HeadlessWindow::focused() const { std::lock_guard lk(mu_); return focused_; }
bool HeadlessWindow::closed() const { std::lock_guard lk(mu_); return closed_; }
std::pair<int, int> HeadlessWindow::position() const { std::lock_guard lk(mu_); return {x_, y_}; }
bool HeadlessWindow::skip_taskbar() const { std::lock_guard lk(mu_); return skip_taskbar_; }
std::optional<std::pair<double, double>> HeadlessWindow::min_size() const { std::lock_guard lk(mu_); return min_size_; }
std::pair<std::uint32_t, std::uint32_t> HeadlessWindow::icon_size() const {
  std::lock_guard lk(mu_);
  return {icon_.width, icon_.height};
}
std::vector<std::string> HeadlessWindow::calls() const { std::lock_guard lk(mu_); return calls_; }

}  // namespace orbitane::shell
