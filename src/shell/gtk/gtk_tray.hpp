#pragma once
// The tray icon of the desktop shell: a status-notifier item on the session bus (the tray protocol
// of today's desktops), registered with the desktop's status-notifier watcher whenever one is
// there. The host's activation (primary click) is a left click, its context-menu request a right
// click; both carry the click position the host gives, and where it gives none (0, 0) the pointer's
// position stands in. A menu set on the icon opens there as a GTK menu. Every icon has a bus
// connection of its own (the protocol's object path is one per connection). Made on the loop
// thread; its changes are carried over to it.
#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "shell/tray.hpp"

namespace orbitane::shell {

class GtkBackend;

class GtkTray final : public TrayIcon {
 public:
  // Error: no session bus, or the item cannot be put on it.
  static Result<std::shared_ptr<GtkTray>> make(GtkBackend& backend, TrayConfig config);
  ~GtkTray() override;
  const TrayConfig& config() const override { return config_; }
  Status set_icon(const std::filesystem::path& icon) override;
  Status set_tooltip(const std::string& text) override;
  Status set_title(const std::string& text) override;
  Status set_visible(bool visible) override;
  Status set_menu(TrayMenu entries, MenuChosen chosen) override;
  Status set_menu_on_left_click(bool on_left_click) override;
  Status remove() override;
  // The item's name on the bus ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const { return name_; }

  struct Impl;

 private:
  explicit GtkTray(TrayConfig config);
  TrayConfig config_;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitane::shell
