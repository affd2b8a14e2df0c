// search_chat_messages: full-text search over one session database's messages.
#include <string>

#include "core/sqlite.hpp"
#include "sessions/commands.hpp"
#include "sessions/store_db.hpp"

namespace orbitane::sessions {
namespace {

constexpr std::string_view kSearch =
    "SELECT id, chat_id, role, content, metadata, created_at FROM ai_messages "
    "WHERE id IN (SELECT rowid FROM ai_messages_fts WHERE content MATCH ?1) "
    "ORDER BY id DESC LIMIT 50";

// One hit as an object; every column must hold a value of its kind, as the interface reads them.
Result<Json> message_row(const sqlite::Statement& st) {
  static constexpr sqlite::Type kKinds[] = {sqlite::Type::integer, sqlite::Type::text, sqlite::Type::text,
                                            sqlite::Type::text,    sqlite::Type::text, sqlite::Type::integer};
  Json row = Json::object();
  for (int i = 0; i < 6; ++i) {
    sqlite::Type t = st.column_type(i);
    if (t != kKinds[i]) {
      return fail("Invalid column type {} at index: {}, name: {}", sqlite::type_name(t), i, st.column_name(i));
    }
    std::string name(st.column_name(i));
    if (t == sqlite::Type::integer) {
      row[name] = st.column_int(i);
    } else {
      row[name] = st.column_text(i);
    }
  }
  return row;
}

}  // namespace

Result<Json> search_chat_messages(std::string_view db_path, std::string_view query, const StoreSettings& settings) {
  // Never created here: searching a path that does not exist must not leave an empty database.
  auto db = sqlite::Database::open(std::string(db_path), store_connection(settings, sqlite::Access::read_write));
  if (!db) return fail("无法打开会话数据库: {}", db.error());
  auto st = db->prepare(kSearch);
  if (!st) return fail("搜索语句准备失败: {}", st.error());
  // The last word matches as a prefix ("hello" finds "hellos").
  std::string expression(query);
  expression += '*';
  if (auto s = st->bind(1, expression); !s) return fail("搜索查询失败: {}", s.error());
  Json hits = Json::array();
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = message_row(*st);
    if (!row) return std::unexpected(row.error());
    hits.push_back(std::move(*row));
  }
  return hits;
}

}  // namespace orbitane::sessions
