#pragma once
// Browser mode's tray icon records.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.hpp"

namespace orbitane::shell {

// A tray icon record: what it would show, and its menu for a test to choose from.
class HeadlessTray final : public TrayIcon {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)) { shown_.icon = config_.icon; shown_.tooltip = config_.tooltip; }
  const TrayConfig& config() const override { return config_; }
  Status set_icon(const std::filesystem::path& icon) override;
  Status set_tooltip(const std::string& text) override;
  Status set_title(const std::string& text) override;
  Status set_visible(bool visible) override;
  Status set_menu(TrayMenu entries, MenuChosen chosen) override;
  Status set_menu_on_left_click(bool on_left_click) override;
  Status remove() override;

  struct Shown {
    std::filesystem::path icon;
    std::string tooltip, title;
    bool visible = true, has_menu = false, menu_on_left_click = false, removed = false;
  };
  Shown shown() const;
  // A click as the desktop hands it over: the menu opens when the click opens it, then the
  // handler hears of the click.
  void click(const TrayEvent& ev);
  // The open menu's entries, and a person's choice of its entry `id` (false when none is open).
  std::optional<std::vector<MenuEntry>> open_menu() const;
  bool choose_menu_entry(const std::string& id);
  // Runs after what the icon shows changed (icon, tooltip, title, visibility, removal), outside
  // the icon's lock.
  void on_change(std::function<void()> f);

 private:
  Status change(const std::function<void(Shown&)>& f);
  TrayConfig config_;
  mutable std::mutex mu_;
  Shown shown_;
  TrayMenu menu_;
  MenuChosen chosen_;
  std::optional<std::vector<MenuEntry>> open_;
  std::function<void()> on_change_;  // under mu_
};

}  // namespace orbitane::shell
