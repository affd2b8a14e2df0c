#pragma once
// Browser mode's window records: what a window would show, its operations as a test sees them.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.hpp"

namespace orbitane::shell {

// A window record. Failures of single operations can be injected for tests.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(WindowConfig config, std::uint64_t id);
  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const override { return config_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status close() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<double> scale_factor() const override;
  Status set_position(int x, int y) override;
  Status set_size(double width, double height) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_skip_taskbar(bool skip) override;
  Status set_theme(std::optional<std::string> theme) override;
  Result<std::optional<std::string>> theme() const override;
  Status start_dragging() override;
  Status start_resize_dragging(ResizeEdge edge) override;
  Status set_maximized(bool maximized) override;
  Result<bool> is_maximized() const override;
  Status set_fullscreen(bool fullscreen) override;
  Result<bool> is_fullscreen() const override;
  Status set_resizable(bool resizable) override;
  Result<bool> is_resizable() const override;
  Status set_min_size(std::optional<std::pair<double, double>> size) override;
  Status center() override;
  Result<PhysicalPosition> inner_position() const override;
  Status set_icon(IconPixels icon) override;
  Result<std::optional<MonitorInfo>> current_monitor() const override;
  Result<std::uint64_t> native_handle() const override;
  Status popup_menu(std::vector<MenuEntry> entries, std::optional<PhysicalPosition> at, MenuChosen chosen) override;

  // The menu opened last over the window (browser mode shows none), and a person's choice of its
  // entry `id` (false when no menu is open). The choice closes the menu.
  struct OpenMenu {
    std::vector<MenuEntry> entries;
    std::optional<PhysicalPosition> at;
  };
  std::optional<OpenMenu> open_menu() const;
  bool choose_menu_entry(const std::string& id);

  // Makes the named operation ("show", "hide", "set_focus", "unminimize", "minimize", "close",
  // "is_visible", "is_minimized", "scale_factor", "set_position", "native_handle", and the other
  // operations by their method names) fail with `error`.
  void inject_failure(const std::string& op, std::string error);
  void set_scale_factor(double s);
  bool visible() const;
  bool minimized() const;
  bool focused() const;
  bool closed() const;
  std::pair<int, int> position() const;
  bool skip_taskbar() const;
  std::optional<std::pair<double, double>> min_size() const;
  // The icon's width and height (0 × 0 before one was set).
  std::pair<std::uint32_t, std::uint32_t> icon_size() const;
  // Operations in the order they were attempted, failed ones included.
  std::vector<std::string> calls() const;
  // Runs once when the window has closed (the backend tells the application).
  void on_closed(std::function<void(HeadlessWindow&)> f) { on_closed_ = std::move(f); }
  // Runs after the window was shown or hidden ("shown", "hidden": only when that changed it) or
  // resized ("resized"), outside the window's lock.
  void on_change(std::function<void(HeadlessWindow&, std::string_view)> f) { on_change_ = std::move(f); }
  std::pair<double, double> logical_size() const;

 private:
  Status op(const std::string& name) const;
  WindowConfig config_;
  std::uint64_t id_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> failures_;
  mutable std::vector<std::string> calls_;
  bool visible_, minimized_ = false, focused_ = false, closed_ = false;
  double scale_ = 1.0;
  int x_ = 0, y_ = 0;
  double width_, height_;  // logical inner size
  bool skip_taskbar_;
  bool maximized_, fullscreen_, resizable_;
  std::optional<std::pair<double, double>> min_size_;
  IconPixels icon_;
  std::optional<std::string> theme_;
  std::function<void(HeadlessWindow&)> on_closed_;
  std::function<void(HeadlessWindow&, std::string_view)> on_change_;
  void changed(std::string_view state);
  std::optional<OpenMenu> menu_;
  MenuChosen menu_chosen_;
};

// Browser mode's one monitor (the pages' screen is the browser's business).
MonitorInfo headless_monitor();

}  // namespace orbitane::shell
