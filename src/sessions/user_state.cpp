/*
 * Keeps one JSON record behind a mutex and answers the commands that read, replace and clear it.
 * The commands that change the record store first and emit afterwards, so a page that reads back
 * on the event finds the change already made.
 */
#include "sessions/user_state.hpp"

#include <utility>

#include "sessions/commands.hpp"

namespace orbitane::sessions {

std::optional<Json> UserInfoState::get() const {
  std::lock_guard lk(mu_);
  return value_;
}

void UserInfoState::set(Json value) {
  std::lock_guard lk(mu_);
  value_ = std::move(value);
}

void UserInfoState::clear() {
  std::lock_guard lk(mu_);
  value_.reset();
}

// An empty state answers JSON null, not an error.
Result<Json> plugin_user_get_state(const UserInfoState& state) { return state.get().value_or(nullptr); }

Result<Json> plugin_user_update_state(UserInfoState& state, EventEmitter& events, const Json& user_info) {
  state.set(user_info);
  // Emitted outside the lock: a slow window must not hold up other callers.
  events.emit("user-data-refreshed", user_info);
  return nullptr;
}

Result<Json> plugin_user_clear_state(UserInfoState& state, EventEmitter& events) {
  state.clear();
  events.emit("user-logged-out", nullptr);
  return nullptr;
}

}  // namespace orbitane::sessions
