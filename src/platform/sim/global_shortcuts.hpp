#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "platform/global_shortcuts.hpp"

namespace orbitane::platform {

// Combinations held in memory; press() plays the user pressing one. `taken` makes a combination
// another program's.
class SimGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override;
  Status unregister(std::string_view shortcut) override;
  void unregister_all() override;
  bool is_registered(std::string_view shortcut) const override;

  void take(std::string_view shortcut);
  // Presses and releases it; false when this program does not hold it.
  bool press(std::string_view shortcut);

 private:
  mutable std::mutex mu_;
  std::map<ShortcutKeys, ShortcutHandler> held_;
  std::map<ShortcutKeys, bool> taken_;
};

std::shared_ptr<GlobalShortcuts> make_sim_global_shortcuts();

}  // namespace orbitane::platform
