#include "sessions/session_owner.hpp"

namespace orbitane::sessions {
namespace {

// Both are indexed columns; "< ? OR > ?" lets SQLite answer with two index range lookups.
constexpr std::string_view kProbes[][2] = {
    {"SELECT 1 FROM ai_messages WHERE chat_id = ?1 LIMIT 1",
     "SELECT chat_id FROM ai_messages WHERE chat_id < ?1 OR chat_id > ?1 LIMIT 1"},
    {"SELECT 1 FROM chat_sessions WHERE id = ?1 LIMIT 1",
     "SELECT id FROM chat_sessions WHERE id < ?1 OR id > ?1 LIMIT 1"},
};

std::optional<std::string> first_row(sqlite::Database& db, std::string_view sql, std::string_view id) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

}  // namespace

RecordedSessions recorded_sessions(sqlite::Database& db, std::string_view id) {
  RecordedSessions r;
  for (const auto& probe : kProbes) {
    if (first_row(db, probe[0], id)) r.self = true;
    if (!r.other) r.other = first_row(db, probe[1], id);
  }
  return r;
}

Status check_may_join(sqlite::Database& db, std::string_view id, const std::filesystem::path& folder) {
  auto r = recorded_sessions(db, id);
  if (r.other && !r.self) {
    return fail("Session folder {} already holds session \"{}\"; session \"{}\" cannot share it", folder.string(),
                *r.other, id);
  }
  return {};
}

Status check_may_delete(sqlite::Database& db, std::string_view id, const std::filesystem::path& folder) {
  auto r = recorded_sessions(db, id);
  if (r.other) {
    return fail("Session folder {} also holds session \"{}\"; not deleting it for session \"{}\"", folder.string(),
                *r.other, id);
  }
  return {};
}

}  // namespace orbitane::sessions
