#pragma once
// The tray icon of the desktop shell: a status-notifier item on the session bus (the tray protocol
// of today's desktops), registered with the desktop's status-notifier watcher whenever one is
// there. The host's activation (primary click) is a left click, its context-menu request a right
// click; both carry the click position the host gives, and where it gives none (0, 0) the pointer's
// position stands in. Made and used on the loop thread.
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
