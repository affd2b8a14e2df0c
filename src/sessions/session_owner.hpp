#pragma once
// Two ids that end in the same six characters share one session folder. The session ids a
// database already records tell whether the folder is another session's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orbitane::sessions {

struct RecordedSessions {
  bool self = false;                 // `id` is recorded
  std::optional<std::string> other;  // some other recorded id
};

// The ids recorded in ai_messages.chat_id and chat_sessions.id, as far as they tell about `id`.
// Missing tables and unreadable databases record nothing. Uses the indexes: no table scan.
RecordedSessions recorded_sessions(sqlite::Database& db, std::string_view id);

// Whether session `id` may use the database of `folder`: refused when it records other sessions
// and not this one (a newcomer to another session's folder). A folder that already holds this
// session's rows stays usable.
Status check_may_join(sqlite::Database& db, std::string_view id, const std::filesystem::path& folder);

// Whether the folder may be removed for session `id`: refused when it records any other session,
// whose data would go with it.
Status check_may_delete(sqlite::Database& db, std::string_view id, const std::filesystem::path& folder);

}  // namespace orbitane::sessions
