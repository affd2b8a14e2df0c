#pragma once
// The signed-in user's record, shared by every window for the life of the process. Held in memory
// only; the backend never looks inside it.
#include <mutex>
#include <optional>

#include "core/json.hpp"

namespace orbitane::sessions {

class UserInfoState {
 public:
  UserInfoState() = default;
  UserInfoState(const UserInfoState&) = delete;
  UserInfoState& operator=(const UserInfoState&) = delete;

  // A copy of the stored record; none when empty. Thread-safe, as are set and clear.
  std::optional<Json> get() const;
  // Replaces the whole record (no merge).
  void set(Json value);
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<Json> value_;
};

}  // namespace orbitane::sessions
