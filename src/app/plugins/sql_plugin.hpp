#pragma once
// The SQL plug-in: SQLite databases for the pages, named "sqlite:" + an absolute path, or
// "sqlite:" + a name relative to the application data folder. The rest of the text is always a
// plain file name (never a "file:" URI, never read for "?mode=" or other options). Connections
// have foreign keys on, WAL with synchronous NORMAL, a 5 s busy timeout and trusted_schema off,
// and run defensively: no writes that corrupt the file on purpose (writable_schema, shadow
// tables), no extension loading, no function that hands out native pointers or reads and writes
// other files (load_extension, fts3_tokenizer, readfile, writefile, edit), no change of the
// process's temporary folder, and ATTACH (VACUUM INTO too) only of in-memory databases and files
// in the application data folder or the folder of the connection's own database.
// Every value is a bound parameter: "$N" and "?N" take value N, a bare "?" or a named one the
// next value in order.
//
// Values: null, booleans (as 0 and 1), integers, floats and texts map onto SQLite's types; arrays
// and objects are stored as their JSON text. Read back, an integer beyond ±2^53 (which a page's
// number would round) comes as its decimal text, a blob as an array of byte values.
//
// Each window has a connection of its own to each database it loads (so one window's transaction
// never takes in another window's statements), counted by its loads: a window's close gives up
// one of its own loads and never another window's connection. A window that uses a database
// loaded only by other windows gets its own connection on first use. Thread-safe; the statements
// of one connection run one at a time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::app::plugins {

class SqlDatabases {
 public:
  explicit SqlDatabases(std::filesystem::path base) : base_(std::move(base)) {}
  ~SqlDatabases();

  // The file a connection string names; "invalid connection url: <db>" without "sqlite:".
  Result<std::filesystem::path> file_of(std::string_view db) const;

  // Opens (or takes one more hold on) the window's connection to `db`; answers `db`.
  Result<std::string> load(std::string_view window, const std::string& db);
  // [rows changed, last inserted row id].
  Result<Json> execute(std::string_view window, const std::string& db, std::string_view query, const Json& values);
  // The rows as objects, columns in the statement's order, as JSON text written while the
  // statement steps.
  Result<JsonText> select(std::string_view window, const std::string& db, std::string_view query, const Json& values);
  // Gives up one hold of `window` on `db` (all its holds on every database without one): true
  // when it held one, false when only other windows do; "database <db> not loaded" when none does.
  Result<bool> close(std::string_view window, const std::optional<std::string>& db);

  // Open connections, and the holds of `window` on `db` (tests).
  std::size_t open_count() const;
  int holds(std::string_view window, std::string_view db) const;

 private:
  struct Connection;
  struct Held {
    std::shared_ptr<Connection> connection;
    int holds = 0;
  };
  Result<std::shared_ptr<Connection>> open_connection(const std::string& db) const;
  // The window's connection, made when only other windows hold the database.
  Result<std::shared_ptr<Connection>> find(std::string_view window, const std::string& db);

  std::filesystem::path base_;
  mutable std::mutex mu_;
  // By database, then by window.
  std::map<std::string, std::map<std::string, Held, std::less<>>, std::less<>> open_;
};

}  // namespace orbitane::app::plugins
