/*
 * Looks through four tables for an id other than the given one, and deletes one session's messages
 * and session row. The lookup stops at the first table that yields a row and changes nothing; the
 * deletion leaves knowledge rows alone.
 */
#include "sessions/session_owner.hpp"

namespace orbitane::sessions {
namespace {

// Each column is indexed; "< ? OR > ?" lets SQLite answer with two index range lookups.
constexpr std::string_view kOtherProbes[] = {
    "SELECT chat_id FROM ai_messages WHERE chat_id < ?1 OR chat_id > ?1 LIMIT 1",
    "SELECT id FROM chat_sessions WHERE id < ?1 OR id > ?1 LIMIT 1",
    "SELECT project_id FROM document_chunks WHERE project_id < ?1 OR project_id > ?1 LIMIT 1",
    "SELECT project_id FROM graph_nodes WHERE project_id < ?1 OR project_id > ?1 LIMIT 1",
};

// A failed prepare, such as for a missing table, gives the same answer as no row, so the caller
// moves on to the next probe.
std::optional<std::string> first_row(sqlite::Database& db, std::string_view sql, std::string_view id) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

// Unlike first_row, passes each failure on, which lets the surrounding transaction undo the
// earlier delete.
Status run_with_id(sqlite::Database& db, std::string_view sql, std::string_view id) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto s = st->bind(1, id); !s) return s;
  return st->run();
}

}  // namespace

std::optional<std::string> other_recorded_session(sqlite::Database& db, std::string_view id) {
  for (std::string_view probe : kOtherProbes) {
    if (auto other = first_row(db, probe, id)) return other;
  }
  return std::nullopt;
}

Status forget_session(sqlite::Database& db, std::string_view id) {
  return db.transaction([&]() -> Status {
    if (auto s = run_with_id(db, "DELETE FROM ai_messages WHERE chat_id = ?1", id); !s) return s;
    return run_with_id(db, "DELETE FROM chat_sessions WHERE id = ?1", id);
  });
}

}  // namespace orbitane::sessions
