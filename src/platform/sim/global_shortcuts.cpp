/*
 * Keeps this program's shortcuts with their handlers in held_ and those of other programs in
 * taken_. Both are keyed by the parsed keys, so spellings that parse alike are one shortcut.
 * Registering needs the keys to be free in both, and press plays the user.
 */
#include "platform/sim/global_shortcuts.hpp"

namespace orbitane::platform {

Status SimGlobalShortcuts::register_shortcut(std::string_view shortcut, ShortcutHandler handler) {
  auto keys = parse_shortcut(shortcut);
  if (!keys) return fail_text(keys.error());
  std::lock_guard lk(mu_);
  if (held_.contains(*keys)) return fail("{} is already registered", shortcut);
  if (taken_.contains(*keys)) return fail("{} is taken by another program", shortcut);
  held_[*keys] = std::move(handler);
  return {};
}

Status SimGlobalShortcuts::unregister(std::string_view shortcut) {
  auto keys = parse_shortcut(shortcut);
  if (!keys) return fail_text(keys.error());
  std::lock_guard lk(mu_);
  // Unregistering keys that aren't held succeeds too; only a text that doesn't parse fails.
  held_.erase(*keys);
  return {};
}

void SimGlobalShortcuts::unregister_all() {
  std::lock_guard lk(mu_);
  held_.clear();
}

bool SimGlobalShortcuts::is_registered(std::string_view shortcut) const {
  auto keys = parse_shortcut(shortcut);
  std::lock_guard lk(mu_);
  return keys && held_.contains(*keys);
}

void SimGlobalShortcuts::take(std::string_view shortcut) {
  if (auto keys = parse_shortcut(shortcut)) {
    std::lock_guard lk(mu_);
    // Blocks later registrations only: a shortcut already held stays held, and unregister_all
    // doesn't free the taken keys.
    taken_[*keys] = true;
  }
}

bool SimGlobalShortcuts::press(std::string_view shortcut) {
  auto keys = parse_shortcut(shortcut);
  if (!keys) return false;
  ShortcutHandler h;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(*keys);
    if (it == held_.end()) return false;
    // Copied so that the handler runs after the lock is released and may register or unregister
    // shortcuts, even its own.
    h = it->second;
  }
  h(ShortcutState::pressed);
  h(ShortcutState::released);
  return true;
}

std::shared_ptr<GlobalShortcuts> make_sim_global_shortcuts() { return std::make_shared<SimGlobalShortcuts>(); }

}  // namespace orbitane::platform
