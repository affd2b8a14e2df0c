// init_chat_dir and get_chat_kb_dir: a session's folders and its database.
#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/session_paths.hpp"
#include "core/sqlite.hpp"
#include "sessions/commands.hpp"
#include "sessions/db_migration.hpp"
#include "sessions/session_owner.hpp"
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

Result<Json> finish_session_db(sqlite::Database db, const std::string& id, const fs::path& file) {
  if (auto s = check_may_join(db, id, file.parent_path()); !s) return std::unexpected(s.error());
  if (auto s = db.exec(kWalPragmas); !s) return fail("数据库参数设置失败: {}", s.error());
  // Not in a transaction: objects made before a failing statement stay, and the next call goes on.
  if (auto s = db.exec(session_schema()); !s) return fail("初始化会话数据库表结构失败: {}", s.error());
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
                      [id, file = *file, reply](Result<sqlite::Database> db) {
                        if (!db) return reply(fail("无法打开或创建会话数据库: {}", db.error()));
                        reply(finish_session_db(std::move(*db), id, file));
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
