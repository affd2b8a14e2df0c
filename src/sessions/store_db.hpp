#pragma once
// What the session store and the loft store share: how their short connections are opened (with
// retries that wait on the runtime's timer) and how a path becomes an answer text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "sessions/store_settings.hpp"

namespace orbitane::sessions {

inline constexpr std::string_view kWalPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

// The store connections: read-write, the settings' lock wait, no PRAGMA (the callers set WAL
// themselves to report its failure on its own), foreign keys left off.
sqlite::Options store_connection(const StoreSettings& settings, sqlite::Access access);

// Log wording of one store's open attempts: "<tag> Failed to open <what> (attempt n/N): <error>"
// and "<tag> Successfully opened <what> on attempt n/N". Both point to static text.
struct OpenLog {
  std::string_view tag;
  std::string_view what;
};

// Opens `file` (creating it) up to settings.open_attempts times, waiting settings.retry_delay on
// the runtime's timer between attempts. The first attempt runs on the calling thread (call from the
// blocking pool), later ones on the blocking pool. `done` runs once with the connection or the last
// attempt's error (never, when the runtime shuts down during a wait).
void open_with_retries(Runtime& rt, std::filesystem::path file, const StoreSettings& settings, OpenLog log,
                       std::function<void(Result<sqlite::Database>)> done);

// Creates `dir` with its missing parents unless something already stands there. Failure: the
// system's error text.
Status ensure_dir(const std::filesystem::path& dir);

// The path as UTF-8 text; none when it is not valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p);

}  // namespace orbitane::sessions
