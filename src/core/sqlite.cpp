#include "core/sqlite.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <sqlite3.h>

namespace orbitane::sqlite {
namespace fs = std::filesystem;

std::string_view type_name(Type t) {
  switch (t) {
    case Type::integer: return "Integer";
    case Type::real: return "Real";
    case Type::text: return "Text";
    case Type::blob: return "Blob";
    case Type::null: return "Null";
  }
  return "Null";
}

namespace {

// This SQLite reads names that begin with "file:" as URIs, whose query part can change the mode, the
// VFS or the file itself; a leading "./" keeps such a name an ordinary relative file name.
std::string plain_file_name(const fs::path& file) {
  std::string name = file.string();
  if (name.starts_with("file:")) name.insert(0, "./");
  return name;
}

std::string message_of(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// Connections turning a new file to WAL at the same time each hold a read lock while they wait for
// the others' to go; rather than let them wait on each other, SQLite refuses one at once without
// calling the busy handler. The refused one holds no lock afterwards and tries again, within the
// busy time-out like any other wait for a lock.
Status switch_to_wal(sqlite3* db, std::chrono::milliseconds busy_timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + busy_timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xFF) != SQLITE_BUSY || Clock::now() >= deadline) return fail_text(message_of(db, rc));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<Database> Database::open(const fs::path& file, const Options& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options.access) {
    case Access::read_write_create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Access::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case Access::read_only: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(plain_file_name(file).c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = message_of(raw, rc);
    sqlite3_close(raw);
    return fail_text(std::move(msg));
  }
  Database db(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  // A read-only connection cannot change the journal mode; it reads whatever mode the file has.
  if (options.wal && options.access != Access::read_only) {
    if (auto s = switch_to_wal(raw, options.busy_timeout); !s) return std::unexpected(s.error());
    if (auto s = db.exec("PRAGMA synchronous = NORMAL;"); !s) return std::unexpected(s.error());
  }
  if (options.foreign_keys) {
    if (auto s = db.exec("PRAGMA foreign_keys = ON;"); !s) return std::unexpected(s.error());
  }
  return db;
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Status Database::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : message_of(db_, rc);
    sqlite3_free(err);
    return fail_text(std::move(msg));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail_text(message_of(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<std::optional<Statement>> Database::prepare_next(std::string_view& sql) {
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail_text(message_of(db_, rc));
    }
    const std::size_t used = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    sql.remove_prefix(std::min(used, sql.size()));
    if (stmt) return std::optional<Statement>(Statement(db_, stmt));
    if (used == 0) break;  // nothing more SQLite can read
  }
  sql = {};
  return std::optional<Statement>();
}

Status Database::transaction(const std::function<Status()>& body) {
  if (auto s = exec("BEGIN IMMEDIATE"); !s) return s;
  Status result = body();
  if (result) result = exec("COMMIT");
  if (!result && !sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
  return result;
}

Status Database::checkpoint() {
  // A connection learns that the file is in WAL mode only when it first reads it; before that the
  // checkpoint would be a silent no-op.
  if (auto s = exec("PRAGMA schema_version"); !s) return s;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail_text(message_of(db_, rc));
  return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }
std::string Database::error_message() const { return sqlite3_errmsg(db_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
std::string_view Statement::parameter_name(int index) const {
  const char* n = sqlite3_bind_parameter_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::check(int rc) const {
  if (rc != SQLITE_OK) return fail_text(message_of(db_, rc));
  return {};
}

Status Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
Status Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL: an empty view without storage is still the empty text.
  const char* data = text.data() ? text.data() : "";
  return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, index)); }
Status Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A null pointer would bind NULL: no bytes are still the empty blob.
  static const char empty = 0;
  return check(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail_text(message_of(db_, rc));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

Type Statement::column_type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return Type::integer;
    case SQLITE_FLOAT: return Type::real;
    case SQLITE_TEXT: return Type::text;
    case SQLITE_BLOB: return Type::blob;
    default: return Type::null;
  }
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::span<const std::byte> Statement::column_blob(int i) const {
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

std::string Statement::column_text(int i) const { return std::string(column_text_view(i)); }

std::string_view Statement::column_text_view(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

}  // namespace orbitane::sqlite
