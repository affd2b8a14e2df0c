#pragma once
// Two ids that end in the same six characters share one session folder and its database. The
// session ids the database records tell whether the folder still serves another session.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace orbitane::sessions {

// Some session other than `id` that the database records: in ai_messages.chat_id,
// chat_sessions.id, or as the project_id of knowledge rows (document_chunks, graph_nodes). None
// when there is none; missing tables and unreadable databases record nothing. Uses the indexes:
// no table scan.
std::optional<std::string> other_recorded_session(sqlite::Database& db, std::string_view id);

// Deletes what the database holds of session `id` alone: its messages (the full-text index follows
// through its trigger) and its chat_sessions row, in one transaction. Failure: SQLite's text; then
// nothing is deleted.
Status forget_session(sqlite::Database& db, std::string_view id);

}  // namespace orbitane::sessions
