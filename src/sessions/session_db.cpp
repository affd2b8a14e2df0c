// init_chat_dir and get_chat_kb_dir: a session's folders and its database.
#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/session_paths.hpp"
#include "core/sqlite.hpp"
#include "sessions/commands.hpp"
#include "sessions/db_migration.hpp"
#include "sessions/session_schema.hpp"
#include "sessions/store_db.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

// The path as a quoted text with every backslash doubled, as the log line shows it.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Folders, migration, and the database file to open.
Result<fs::path> prepare_session(const std::string& id, bool is_project, const std::optional<std::string>& custom_root,
                                 const StoreSettings& settings) {
  auto folder = paths::session_dir(paths::data_root(custom_root), id, is_project);
  if (!folder) return std::unexpected(folder.error());
  if (auto s = ensure_dir(*folder / std::string(paths::kFileDir)); !s) {
    return fail("Failed to create file directory: {}", s.error());
  }
  if (auto s = ensure_dir(*folder / std::string(paths::kDataDir)); !s) {
    return fail("Failed to create data directory: {}", s.error());
  }
  std::string_view db_name = paths::session_db_name(id);
  migrate_older_databases(*folder, db_name, settings);
  return session_db_file(*folder, db_name);
}

bool has_row(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

// An older version kept messages without the full-text table. Created now, the table would start
// empty while its delete trigger expects every row in it: the index is built from the rows, in the
// same transaction as the script, so a crash cannot leave the table made and the index empty.
bool needs_index_build(sqlite::Database& db) {
  return !has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ai_messages_fts'") &&
         has_row(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ai_messages'") &&
         has_row(db, "SELECT 1 FROM ai_messages LIMIT 1");
}

Status run_schema(sqlite::Database& db) {
  if (!needs_index_build(db)) return db.exec(session_schema());
  return db.transaction([&]() -> Status {
    if (auto s = db.exec(session_schema()); !s) return s;
    return db.exec("INSERT INTO ai_messages_fts(ai_messages_fts) VALUES ('rebuild')");
  });
}

Result<Json> finish_session_db(sqlite::Database db, const fs::path& file) {
  if (auto s = db.exec(kWalPragmas); !s) return fail("数据库参数设置失败: {}", s.error());
  // Otherwise not in a transaction: objects made before a failing statement stay, and the next call
  // goes on.
  if (auto s = run_schema(db); !s) return fail("初始化会话数据库表结构失败: {}", s.error());
  for (std::string_view sql : kSessionColumnAdditions) (void)db.exec(sql);
  log::outf("[Chat] Session DB initialized at: {}", debug_text(file.string()));
  { auto closing = std::move(db); }
  auto text = path_text(file);
  if (!text) return fail_text("Failed to convert path");
  return Json(*text);
}

}  // namespace

void init_chat_dir(Runtime& rt, std::string session_id, bool is_project, std::optional<std::string> custom_root,
                   Reply reply, StoreSettings settings) {
  rt.spawn_blocking([&rt, id = std::move(session_id), is_project, root = std::move(custom_root),
                     reply = std::move(reply), settings = std::move(settings)]() mutable {
    auto file = prepare_session(id, is_project, root, settings);
    if (!file) return reply(std::unexpected(file.error()));
    open_with_retries(rt, *file, settings, {"[Chat]", "session DB"},
                      [file = *file, reply](Result<sqlite::Database> db) {
                        if (!db) return reply(fail("无法打开或创建会话数据库: {}", db.error()));
                        reply(finish_session_db(std::move(*db), file));
                      });
  });
}

Result<Json> get_chat_kb_dir(std::string_view session_id, bool is_project,
                             const std::optional<std::string>& custom_root) {
  auto folder = paths::session_dir(paths::data_root(custom_root), session_id, is_project);
  if (!folder) return std::unexpected(folder.error());
  auto text = path_text(*folder / std::string(paths::kDataDir));
  if (!text) return fail_text("Failed to convert path");
  return Json(*text);
}

}  // namespace orbitane::sessions
