/*
 * Simulates a desktop whose monitors, windows, foreground and focus lock are shared by small
 * service adapters. Tests change the state directly through the setters, while the adapters go
 * through the recorded calls, which can be made to fail. The order of windows_ is the stacking
 * order: capture lets the first match win, and raise moves an entry to the front. The mutex isn't
 * recursive, so public methods lock it themselves, and find and may_activate rely on act holding
 * it.
 */
#include "platform/sim/desktop.hpp"
#include "platform/sim/picker_screen.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace orbitane::platform {

SimDesktop::SimDesktop() { monitors_.push_back({"SIM-0", 0, 0, 1920, 1080, 1.0F, true}); }

void SimDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(monitors);
}

std::vector<Monitor> SimDesktop::monitors() const {
  std::lock_guard lk(mu_);
  return monitors_;
}

WindowId SimDesktop::add_window(TopLevelWindow window, Rgba colour) {
  std::lock_guard lk(mu_);
  if (window.id == 0) window.id = next_id_++;
  // Read before the next line moves the window into its entry.
  WindowId id = window.id;
  windows_.push_back({std::move(window), colour});
  return id;
}

void SimDesktop::remove_window(WindowId id) {
  std::lock_guard lk(mu_);
  std::erase_if(windows_, [id](const Entry& e) { return e.info.id == id; });
  // Closing the foreground window leaves no foreground; no other window is promoted.
  if (foreground_ == id) foreground_.reset();
}

void SimDesktop::raise(WindowId id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [id](const Entry& e) { return e.info.id == id; });
  // The others keep their order: raising C in A, B, C gives C, A, B. An unknown id changes
  // nothing.
  if (it != windows_.end()) std::rotate(windows_.begin(), it, it + 1);
}

std::optional<TopLevelWindow> SimDesktop::window(WindowId id) const {
  std::lock_guard lk(mu_);
  for (const auto& e : windows_) {
    if (e.info.id == id) return e.info;
  }
  return std::nullopt;
}

std::vector<TopLevelWindow> SimDesktop::windows() const {
  std::lock_guard lk(mu_);
  std::vector<TopLevelWindow> out;
  for (const auto& e : windows_) out.push_back(e.info);
  return out;
}

// Sets the foreground outright: the focus lock isn't asked and the id isn't looked up.
void SimDesktop::set_foreground(std::optional<WindowId> id) {
  std::lock_guard lk(mu_);
  foreground_ = id;
}

std::optional<WindowId> SimDesktop::foreground() const {
  std::lock_guard lk(mu_);
  return foreground_;
}

void SimDesktop::set_focus_lock(FocusLock lock) {
  std::lock_guard lk(mu_);
  lock_ = lock;
  // Only a restore after this call counts for until_restored, so setting the same lock again also
  // forgets earlier restores.
  for (auto& e : windows_) e.restored_since_lock = false;
}

void SimDesktop::on_list(std::function<void(SimDesktop&, int)> hook) {
  std::lock_guard lk(mu_);
  list_hook_ = std::move(hook);
}

Result<std::vector<Monitor>> SimDesktop::list_monitors() {
  if (auto st = record("monitors.list", "monitors.list"); !st) return fail_text(st.error());
  return monitors();
}

Result<std::vector<TopLevelWindow>> SimDesktop::list_windows() {
  std::function<void(SimDesktop&, int)> hook;
  int n = 0;
  {
    // The hook is copied out and run without the lock, because it calls desktop methods that lock
    // mu_ themselves. The count goes up before record, so a listing that fails is counted too.
    std::lock_guard lk(mu_);
    hook = list_hook_;
    n = lists_++;
  }
  if (hook) hook(*this, n);
  if (auto st = record("windows.list", "windows.list"); !st) return fail_text(st.error());
  // Shown windows first, then hidden ones that carry a class, as a desktop lists them.
  auto all = windows();
  // Taken after the hook, so windows it added or removed already show in this listing.
  std::erase_if(all, [](const TopLevelWindow& w) { return !w.visible && w.class_name.empty() && w.instance_name.empty(); });
  // Stable, so both groups stay front to back: shown A, hidden B, shown C becomes A, C, B.
  std::stable_partition(all.begin(), all.end(), [](const TopLevelWindow& w) { return w.visible; });
  return all;
}

Result<std::optional<WindowId>> SimDesktop::query_foreground() {
  if (auto st = record("windows.foreground", "windows.foreground"); !st) return fail_text(st.error());
  return foreground();
}

Result<RgbaImage> SimDesktop::capture(std::int32_t x0, std::int32_t y0, std::uint32_t width, std::uint32_t height) {
  if (auto st = record(fmt::format("pixels.capture {},{} {}x{}", x0, y0, width, height), "pixels.capture"); !st) {
    return fail_text(st.error());
  }
  std::lock_guard lk(mu_);
  RgbaImage img;
  img.width = width;
  img.height = height;
  // Starting from zeros lets the loop simply skip a pixel that lies on no monitor.
  img.pixels.assign(std::size_t{width} * height * 4, 0);
  for (std::uint32_t r = 0; r < height; ++r) {
    // Widened to 64 bits so that adding an offset to a corner near the 32-bit limit can't
    // overflow.
    std::int64_t y = std::int64_t{y0} + r;
    for (std::uint32_t c = 0; c < width; ++c) {
      std::int64_t x = std::int64_t{x0} + c;
      auto inside = [x, y](std::int64_t left, std::int64_t top, std::int64_t w, std::int64_t h) {
        // The right and bottom edges are outside: a window at x = 100 with width 50 covers 100 to
        // 149.
        return x >= left && x < left + w && y >= top && y < top + h;
      };
      bool on_screen = std::any_of(monitors_.begin(), monitors_.end(),
                                   [&](const Monitor& m) { return inside(m.x, m.y, m.width, m.height); });
      if (!on_screen) continue;
      // The low byte repeats every 256 pixels and works left of the origin too: x = 300 gives 44
      // and x = -1 gives 255.
      Rgba px = {static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y & 0xFF), 0x80, 0xFF};
      for (const auto& e : windows_) {
        const auto& w = e.info;
        if (w.visible && !w.minimized && inside(w.x, w.y, w.width, w.height)) {
          px = e.colour;
          break;
        }
      }
      // Rows are packed without padding, four bytes a pixel: with width 10, row 2 and column 3
      // start at byte (2 * 10 + 3) * 4 = 92.
      std::copy(px.begin(), px.end(), img.pixels.begin() + static_cast<std::ptrdiff_t>((r * std::size_t{width} + c) * 4));
    }
  }
  return img;
}

// Call with mu_ held, and use the pointer only while it is held: adding or removing a window can
// move the entries.
SimDesktop::Entry* SimDesktop::find(WindowId id) {
  for (auto& e : windows_) {
    if (e.info.id == id) return &e;
  }
  return nullptr;
}

// Reads lock_, so the caller must hold mu_. The return after the switch is reached only by a value
// outside the enumeration.
bool SimDesktop::may_activate(const Entry& e) const {
  switch (lock_) {
    case FocusLock::none: return true;
    case FocusLock::until_restored: return e.restored_since_lock;
    case FocusLock::always: return false;
  }
  return false;
}

Status SimDesktop::act(Action action, WindowId id) {
  // Indexed by the value of Action, so the names must stay in the order of that enumeration.
  static constexpr const char* kOps[] = {"actions.maximize", "actions.minimize", "actions.restore", "actions.show",
                                         "actions.activate"};
  const char* op = kOps[static_cast<int>(action)];
  std::string target = std::to_string(id);
  // Recorded before the lookup, so a call for a window that is gone is still in the record, and a
  // set failure leaves the window unchanged.
  if (auto st = record(fmt::format("{} {}", op, target), op, target); !st) return st;
  std::lock_guard lk(mu_);
  Entry* e = find(id);
  if (!e) return fail_text("the window is gone");
  // A refusal is silent: act still returns success and the old foreground stays, so a caller
  // learns of it only by asking for the foreground.
  auto activate = [&] {
    if (may_activate(*e)) foreground_ = id;
  };
  switch (action) {
    case Action::maximize:
      e->info.visible = true;
      e->info.minimized = false;
      e->info.maximized = true;
      activate();
      break;
    case Action::minimize:
      // The maximized flag is kept, so a maximized window that is minimized needs two restores to
      // reach normal size: the first clears minimized, the second clears maximized.
      e->info.minimized = true;
      if (foreground_ == id) foreground_.reset();
      break;
    case Action::restore:
      if (e->info.minimized) {
        e->info.minimized = false;
        // Must be set before activate() below, so that under until_restored this very restore may
        // take the foreground. Restoring a window that wasn't minimized doesn't earn that.
        e->restored_since_lock = true;
      } else {
        e->info.maximized = false;
      }
      e->info.visible = true;
      activate();
      break;
    case Action::show:
      // Makes the window visible without touching the foreground or the minimized flag, so a
      // minimized window stays out of captures.
      e->info.visible = true;
      break;
    case Action::activate:
      activate();
      break;
  }
  return {};
}

namespace {

// Like the three adapters after it, this holds no state but a share in the desktop. Adapters made
// over one desktop therefore see each other's changes and keep it alive.
class SimMonitors final : public Monitors {
 public:
  explicit SimMonitors(std::shared_ptr<SimDesktop> d) : d_(std::move(d)) {}
  Result<std::vector<Monitor>> list() override { return d_->list_monitors(); }

 private:
  std::shared_ptr<SimDesktop> d_;
};

class SimTopLevelWindows final : public TopLevelWindows {
 public:
  explicit SimTopLevelWindows(std::shared_ptr<SimDesktop> d) : d_(std::move(d)) {}
  Result<std::vector<TopLevelWindow>> list() override { return d_->list_windows(); }
  Result<std::optional<WindowId>> foreground() override { return d_->query_foreground(); }

 private:
  std::shared_ptr<SimDesktop> d_;
};

class SimScreenPixels final : public ScreenPixels {
 public:
  explicit SimScreenPixels(std::shared_ptr<SimDesktop> d) : d_(std::move(d)) {}
  Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) override {
    return d_->capture(x, y, w, h);
  }

 private:
  std::shared_ptr<SimDesktop> d_;
};

class SimWindowActions final : public WindowActions {
 public:
  explicit SimWindowActions(std::shared_ptr<SimDesktop> d) : d_(std::move(d)) {}
  Status maximize(WindowId id) override { return d_->act(SimDesktop::Action::maximize, id); }
  Status minimize(WindowId id) override { return d_->act(SimDesktop::Action::minimize, id); }
  Status restore(WindowId id) override { return d_->act(SimDesktop::Action::restore, id); }
  Status show(WindowId id) override { return d_->act(SimDesktop::Action::show, id); }
  Status activate(WindowId id) override { return d_->act(SimDesktop::Action::activate, id); }

 private:
  std::shared_ptr<SimDesktop> d_;
};

}  // namespace

std::shared_ptr<Monitors> make_sim_monitors(std::shared_ptr<SimDesktop> d) { return std::make_shared<SimMonitors>(std::move(d)); }
std::shared_ptr<TopLevelWindows> make_sim_top_level_windows(std::shared_ptr<SimDesktop> d) {
  return std::make_shared<SimTopLevelWindows>(std::move(d));
}
std::shared_ptr<ScreenPixels> make_sim_screen_pixels(std::shared_ptr<SimDesktop> d) {
  return std::make_shared<SimScreenPixels>(std::move(d));
}
std::shared_ptr<WindowActions> make_sim_window_actions(std::shared_ptr<SimDesktop> d) {
  return std::make_shared<SimWindowActions>(std::move(d));
}

void install_sim_desktop(Platform& p, std::shared_ptr<SimDesktop> d) {
  p.monitors = make_sim_monitors(d);
  p.windows = make_sim_top_level_windows(d);
  p.pixels = make_sim_screen_pixels(d);
  p.picker_screen = make_sim_picker_screen(d);
  // Only the last use may move d; moved earlier, it would leave the services made after it with a
  // null desktop.
  p.window_actions = make_sim_window_actions(std::move(d));
}

}  // namespace orbitane::platform
