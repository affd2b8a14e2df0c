#include "kb/session_db.hpp"

#include <filesystem>

#include "sessions/path_arg.hpp"

namespace orbitane::kb {

Status session_db_path_ok(std::string_view path) {
  if (sessions::holds_nul(path)) return fail("无法打开会话数据库: {}", sessions::kNulInPath);
  return {};
}

Result<sqlite::Database> open_session_db(std::string_view path) {
  if (auto ok = session_db_path_ok(path); !ok) return std::unexpected(ok.error());
  sqlite::Options options;
  options.access = sqlite::Access::read_write;  // a wrong path must not leave a new database behind
  options.wal = false;                          // set below, so its failure has its own text
  options.foreign_keys = true;                  // the schema's cascades remove edges and links
  auto db = sqlite::Database::open(std::filesystem::path(std::string(path)), options);
  if (!db) return fail("无法打开会话数据库: {}", db.error());
  if (auto r = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r)
    return fail("数据库参数设置失败: {}", r.error());
  return db;
}

}  // namespace orbitane::kb
