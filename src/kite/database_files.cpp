/*
 * Recognises SQLite files by their first bytes, copies a live one into a single file and checks
 * one for damage. The copy and the check both open their connections through open_defensive, which
 * sets the two protections before anything else here uses the handle. Connections are local to
 * each call, so calls share no state.
 */
#include "kite/database_files.hpp"

#include <cstring>
#include <fstream>

#include <sqlite3.h>

#include "core/sqlite.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

Result<sqlite::Database> open_defensive(const fs::path& file, sqlite::Access access) {
  auto db = sqlite::Database::open(file, sqlite::Options{.access = access, .wal = false, .foreign_keys = false});
  if (!db) return db;
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return db;
}

}  // namespace

bool is_database_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  char head[16];
  // A file shorter than 16 bytes fails the read and counts as no database, an empty one included.
  return in.read(head, sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0;
}

bool is_database_companion(const fs::path& file) {
  const std::string name = file.filename().string();
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    // The name must be longer than the suffix, or no database name would be left. For
    // "chat.db-wal" 4 of 11 characters are cut, and "chat.db" beside it must carry the header.
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return is_database_file(file.parent_path() / name.substr(0, name.size() - suffix.size()));
    }
  }
  return false;
}

Status snapshot_database(const fs::path& source, const fs::path& target) {
  // Read-write without creating: a read-only connection cannot open a WAL database whose
  // shared-memory file is missing. Nothing is written through it.
  auto src = open_defensive(source, sqlite::Access::read_write);
  if (!src) return std::unexpected(src.error());
  auto dst = open_defensive(target, sqlite::Access::read_write_create);
  if (!dst) return std::unexpected(dst.error());
  sqlite3_backup* b = sqlite3_backup_init(dst->handle(), "main", src->handle(), "main");
  if (!b) return fail_text(dst->error_message());
  // The -1 copies all pages in one step, so no commit of another writer falls between two parts of
  // the copy.
  const int step = sqlite3_backup_step(b, -1);
  // Finishing comes before either code is looked at, because it frees the backup object and must
  // also run after a failed step.
  const int done = sqlite3_backup_finish(b);
  if (step != SQLITE_DONE) return fail_text(sqlite3_errstr(step));
  if (done != SQLITE_OK) return fail_text(dst->error_message());
  return {};
}

Status check_database(const fs::path& file) {
  auto db = open_defensive(file, sqlite::Access::read_write);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare("PRAGMA quick_check");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail_text("the quick check answered nothing");
  const std::string first = st->column_text(0);
  if (first != "ok") return fail_text(first);
  return {};
}

}  // namespace orbitane::kite
