// The loft: one store for all loft chats, loft/loft.db, and loft/files, where each file carries its
// session's prefix.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/session_paths.hpp"
#include "core/utf8.hpp"
#include "sessions/commands.hpp"
#include "sessions/dir_size.hpp"
#include "sessions/fts_index.hpp"
#include "sessions/managed_copy.hpp"
#include "sessions/store_db.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

// The script is built once, on first use, but runs at every initialization; IF NOT EXISTS lets it
// pass over tables that are already there. The order matters: loft_messages must exist before the
// triggers and the index that name it. Its INTEGER PRIMARY KEY is the rowid, which the full-text
// table relies on as content_rowid.
const std::string& loft_schema() {
  static const std::string script = std::string(R"sql(
CREATE TABLE IF NOT EXISTS loft_sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    context_data TEXT,
    summary TEXT,
    metadata TEXT,
    created_at INTEGER,
    updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS loft_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    role TEXT CHECK(role IN ('user', 'assistant', 'system')),
    content TEXT,
    metadata TEXT,
    created_at INTEGER
);
)sql") +
                                    fts_index_sql("loft_messages") + R"sql(
CREATE INDEX IF NOT EXISTS idx_loft_messages_session_id ON loft_messages(session_id);
)sql";
  return script;
}

fs::path loft_dir(const std::optional<std::string>& custom_root) { return paths::data_root(custom_root) / "loft"; }

// The tail of the id (its last eight bytes) and "_": 0b5d7c2e-...-2e7f1a9b4c3d -> "1a9b4c3d_".
std::string session_prefix(std::string_view id) {
  std::string p(paths::id_tail(id, 8));
  p += '_';
  return p;
}

// Takes ownership of the open connection and closes it before answering, so whoever receives the
// path finds no handle still held here.
Result<Json> finish_loft_db(sqlite::Database db, const fs::path& file) {
  if (auto s = db.exec(kWalPragmas); !s) return fail("Kite指针数据库参数设置失败: {}", s.error());
  if (auto s = db.exec(loft_schema()); !s) return fail("初始化Kite指针数据库表结构失败: {}", s.error());
  log::outf("[Loft] loft.db initialized at: {}", file.string());
  { auto closing = std::move(db); }
  auto text = path_text(file);
  if (!text) return fail_text("Failed to convert path");
  return Json(*text);
}

}  // namespace

// The work runs on the blocking pool and its outcome arrives only through `reply`. The runtime is
// captured by reference and must outlive the job. The folders come before the open, since SQLite
// does not create missing parent folders; the first one that fails ends the job.
void init_loft_dir(Runtime& rt, std::string /*session_id*/, std::optional<std::string> custom_root, Reply reply,
                   StoreSettings settings) {
  rt.spawn_blocking([&rt, root = std::move(custom_root), reply = std::move(reply),
                     settings = std::move(settings)]() mutable {
    const fs::path loft = loft_dir(root);
    for (std::string_view sub : {"files", "media", "vector_store"}) {
      if (auto s = ensure_dir(loft / std::string(sub)); !s) {
        return reply(fail("Failed to create loft {} directory: {}", sub, s.error()));
      }
    }
    fs::path file = loft / "loft.db";
    // The callback holds its own copies of `file` and `reply`, so it stays valid even if it runs
    // after this lambda has returned.
    open_with_retries(rt, file, settings, {"[Loft]", "loft.db"}, [file, reply](Result<sqlite::Database> db) {
      if (!db) return reply(fail("无法打开或创建Kite指针数据库: {}", db.error()));
      reply(finish_loft_db(std::move(*db), file));
    });
  });
}

Result<Json> persist_loft_file(std::string_view session_id, std::string_view source_path,
                               const std::optional<std::string>& custom_root) {
  // The prefix becomes part of a file name: one that holds a separator could place the copy
  // outside loft/files. Refused before anything is made.
  std::string prefix = session_prefix(session_id);
  if (paths::holds_separator(prefix)) return fail_text(paths::invalid_session_id_text(session_id));
  const fs::path files = loft_dir(custom_root) / "files";
  if (auto s = ensure_dir(files); !s) return fail("Failed to create directory: {}", s.error());
  // For an id ending in 1a9b4c3d, the source /a/b.txt is stored as 1a9b4c3d_b.txt, or as
  // 1a9b4c3d_b_1.txt when that name is taken.
  auto name = final_name(source_path);
  if (!name) return fail_text("Invalid filename");
  auto copy = copy_without_overwrite(fs::path(std::string(source_path)), files, prefix, *name);
  if (!copy) return fail("Copy failed: {}", copy.error());
  auto text = path_text(*copy);
  if (!text) return fail_text("Failed to convert path to string");
  return Json(*text);
}

// The name prefix is the only link between a file and its session, so a change to session_prefix
// would strand the files already stored. The prefix needs no separator check here: it is compared
// with names and never joined to a path, so one with a separator matches nothing.
Result<Json> delete_loft_dir(std::string_view session_id, const std::optional<std::string>& custom_root) {
  const std::string prefix = session_prefix(session_id);
  const fs::path files = loft_dir(custom_root) / "files";
  std::size_t removed = 0;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and skips the loop, so the answer reports 0 files
  // instead of failing. An error midway ends the walk with the count so far.
  fs::directory_iterator it(files, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name) || !name.starts_with(prefix)) continue;
    // unlink: a folder that happens to match stays, and is not counted.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return Json(fmt::format("已清理 {} 个会话关联文件", removed));
}

// stat follows links, so a dangling link answers false, as does a path that cannot be reached for
// lack of permission.
Result<Json> check_path_exists(std::string_view path) {
  struct stat st;
  return Json(::stat(std::string(path).c_str(), &st) == 0);
}

Result<Json> get_dir_size(std::string_view path) {
  const std::string p(path);
  struct stat st;
  // A path that cannot be looked up counts as size 0, not as an error.
  if (::stat(p.c_str(), &st) != 0) return Json(0);
  return Json(dir_size(p));
}

}  // namespace orbitane::sessions
