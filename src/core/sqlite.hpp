#pragma once
// A thin RAII layer over SQLite. Values always travel as bound parameters; `exec` takes only fixed
// SQL text (schema scripts, PRAGMA batches). Errors are SQLite's own message texts.
//
// A Database or Statement is not thread-safe: use one from one thread at a time (connections are
// opened without SQLite's per-connection mutex). Several connections to one file, in one process or
// many, are the way to work in parallel; WAL and the busy timeout make that safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orbitane::sqlite {

enum class Access {
  read_write_create,  // creates the file when it is missing
  read_write,         // fails when the file is missing ("unable to open database file")
  read_only,
};

struct Options {
  Access access = Access::read_write_create;
  // How long a statement waits for a lock held by another connection before SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{5000};
  // "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;" on open (not for read_only).
  bool wal = true;
  // "PRAGMA foreign_keys = ON;" on open.
  bool foreign_keys = true;
};

enum class Type { integer, real, text, blob, null };

// "Integer", "Real", "Text", "Blob" or "Null".
std::string_view type_name(Type t);

class Statement;

class Database {
 public:
  // Opens `file` (never read as a URI, whatever it starts with). A failure of the open or of one of
  // the requested settings closes the connection and answers SQLite's message.
  static Result<Database> open(const std::filesystem::path& file, const Options& options = {});

  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of fixed statements (no values in it). Stops at the first failing statement.
  Status exec(std::string_view sql);

  // Compiles one statement; the statement must not outlive the database.
  Result<Statement> prepare(std::string_view sql);

  // Compiles the first statement of `sql` and moves `sql` past it; none (and `sql` emptied) when
  // only blanks and comments remain. For texts of several statements from outside the program,
  // each run with its own bound values.
  Result<std::optional<Statement>> prepare_next(std::string_view& sql);

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when body fails (its error is kept)
  // or the commit fails.
  Status transaction(const std::function<Status()>& body);

  // Copies the whole write-ahead log into the database and truncates it. Fails with "database is
  // locked" when another connection keeps it from finishing.
  Status checkpoint();

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed since the connection was opened.
  std::int64_t total_changes() const;
  std::string error_message() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is copied by SQLite.
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::nullptr_t);
  // Binds bytes as a BLOB (copied by SQLite); no bytes bind the empty blob.
  Status bind_blob(int index, const void* data, std::size_t size);

  // How many parameters the statement has, and the name of parameter `index` ("?3", "$1", ":a";
  // empty for a bare "?").
  int parameter_count() const;
  std::string_view parameter_name(int index) const;

  // Binds the values to parameters 1, 2, ...
  template <class... A>
  Status bind_all(const A&... values) {
    int i = 0;
    Status s;
    ((s = s ? bind(++i, values) : s), ...);
    return s;
  }

  // true: a row is ready; false: the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Makes the statement ready to run again; bindings stay.
  void reset();
  // Unbinds every parameter (all are NULL again), letting go of bound texts and blobs.
  void clear_bindings();

  int column_count() const;
  std::string_view column_name(int i) const;
  Type column_type(int i) const;
  std::int64_t column_int(int i) const;
  double column_double(int i) const;
  // The text of the column (NULL gives the empty text).
  std::string column_text(int i) const;
  // The same without a copy, valid until the next step, reset or column call on this statement.
  std::string_view column_text_view(int i) const;
  // The bytes of a BLOB column, valid until the next step, reset or column call on this
  // statement (NULL gives no bytes).
  std::span<const std::byte> column_blob(int i) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace orbitane::sqlite
