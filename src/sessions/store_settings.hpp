#pragma once
// Waits and file operations of the session and loft stores, as settings so that tests can shorten
// the waits and put failures into the renames.
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

namespace orbitane::sessions {

struct StoreSettings {
  // Attempts to open a store database, and the pause between two of them.
  int open_attempts = 3;
  std::chrono::milliseconds retry_delay{500};
  // How long a connection waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{5000};
  // Renames `from` to `to`, replacing a file at `to`. Empty: std::filesystem::rename.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

}  // namespace orbitane::sessions
