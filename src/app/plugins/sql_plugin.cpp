#include "app/plugins/sql_plugin.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/utf8.hpp"

namespace orbitane::app::plugins {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScheme = "sqlite:";
constexpr std::int64_t kExact = std::int64_t{1} << 53;

std::string not_loaded(std::string_view db) { return fmt::format("database {} not loaded", db); }

// The value a parameter takes: "$N" / "?N" the Nth, others the next in order.
Result<const Json*> value_for(std::string_view name, const Json& values, std::size_t& next) {
  std::size_t index = 0;
  bool numbered = false;
  if (name.size() > 1 && (name[0] == '$' || name[0] == '?')) {
    numbered = true;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9' || index > 1'000'000) {
        numbered = false;
        break;
      }
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    if (numbered && index == 0) return fail_text(fmt::format("invalid parameter {}", name));
  }
  if (!numbered) index = ++next;
  if (!values.is_array() || index > values.size())
    return fail("the statement's parameter {} has no value ({} given)", name.empty() ? std::to_string(index) : std::string(name),
                values.is_array() ? values.size() : 0);
  return &values[index - 1];
}

Status bind_value(sqlite::Statement& st, int i, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return st.bind(i, nullptr);
    case Json::value_t::boolean: return st.bind(i, std::int64_t{v.get<bool>() ? 1 : 0});
    case Json::value_t::number_integer: return st.bind(i, v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return st.bind(i, static_cast<std::int64_t>(u));
      return st.bind(i, std::string_view(std::to_string(u)));
    }
    case Json::value_t::number_float: return st.bind(i, v.get<double>());
    case Json::value_t::string: return st.bind(i, std::string_view(v.get_ref<const std::string&>()));
    default: return st.bind(i, std::string_view(v.dump()));
  }
}

Status bind_values(sqlite::Statement& st, const Json& values, std::size_t& next) {
  for (int i = 1; i <= st.parameter_count(); ++i) {
    auto v = value_for(st.parameter_name(i), values, next);
    if (!v) return std::unexpected(v.error());
    if (auto b = bind_value(st, i, **v); !b) return b;
  }
  return {};
}

// Appends column i of the current row as its JSON value. The cell is looked up once and read as
// a value: the plug-in's connections have no mutex, so SQLite makes no difference between the
// values it protects and those it hands out from a row.
void append_column(std::string& out, sqlite3_stmt* st, int i) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      const std::int64_t n = sqlite3_value_int64(v);
      const bool exact = n <= kExact && n >= -kExact;
      // Written in place: the quotes and at most 20 characters.
      const std::size_t at = out.size();
      out.resize_and_overwrite(at + 22, [&](char* buf, std::size_t) {
        char* w = buf + at;
        if (!exact) *w++ = '"';
        w = std::to_chars(w, w + 20, n).ptr;
        if (!exact) *w++ = '"';
        return static_cast<std::size_t>(w - buf);
      });
      return;
    }
    case SQLITE_FLOAT: append_json_number(out, sqlite3_value_double(v)); return;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      append_json_string(out, p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view());
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(v));
      const auto n = p ? static_cast<std::size_t>(sqlite3_value_bytes(v)) : 0;
      out += '[';
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) out += ',';
        char digits[4];
        out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, p[k]).ptr - digits));
      }
      out += ']';
      return;
    }
    default: out += "null"; return;
  }
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Functions that hand a page native pointers, load code or touch files outside the database.
constexpr std::string_view kRefusedFunctions[] = {"load_extension", "fts3_tokenizer", "readfile", "writefile", "edit"};
// Pragmas that change where every connection of the process keeps its temporary files.
constexpr std::string_view kRefusedPragmas[] = {"temp_store_directory", "data_store_directory"};

// Folders a page's ATTACH (and VACUUM INTO, which attaches its target) may name files in.
struct AttachRoots {
  std::vector<fs::path> lexical, resolved;

  explicit AttachRoots(std::initializer_list<fs::path> roots) {
    for (const auto& r : roots) {
      std::error_code ec;
      lexical.push_back(r.lexically_normal());
      resolved.push_back(fs::weakly_canonical(r, ec));
      if (ec) resolved.pop_back();
    }
  }

  // In-memory and temporary databases, and files whose written and resolved forms both lie in a
  // root. A name computed at run time comes as null and cannot be checked; a "file:" URI could
  // carry options and is refused.
  bool admits(const char* name) const {
    if (!name) return false;
    const std::string_view n(name);
    if (n.empty() || n == ":memory:") return true;
    if (n.find('\0') != std::string_view::npos || same_name(n.substr(0, std::min<std::size_t>(n.size(), 5)), "file:"))
      return false;
    std::error_code ec;
    // SQLite opens a relative name against the process's working folder.
    const fs::path p = fs::absolute(fs::path(n), ec).lexically_normal();
    if (ec) return false;
    const fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return false;
    auto in = [](const std::vector<fs::path>& roots, const fs::path& q) {
      return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return paths::is_within(r, q); });
    };
    return (in(lexical, p) || in(resolved, p)) && in(resolved, real);
  }
};

// What the authorizer of a connection checks against, and what it saw of the statement being
// compiled.
struct Checks {
  AttachRoots roots;
  // The statement attaches, detaches or sets a pragma: its consent may depend on more than its
  // text (where a file's name leads now) or it changes the connection, so it is not kept and is
  // checked again at each run, whether or not SQLite would compile it again.
  bool run_once = false;
};

int authorize(void* data, int action, const char* a1, const char* a2, const char*, const char*) {
  auto& checks = *static_cast<Checks*>(data);
  switch (action) {
    case SQLITE_ATTACH:
      checks.run_once = true;
      return checks.roots.admits(a1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH: checks.run_once = true; return SQLITE_OK;
    case SQLITE_FUNCTION:
      for (auto f : kRefusedFunctions) {
        if (a2 && same_name(a2, f)) return SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      checks.run_once = true;
      for (auto p : kRefusedPragmas) {
        if (a1 && same_name(a1, p)) return SQLITE_DENY;
      }
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

}  // namespace

// Bytes first reserved for a select's answer: the least, and the most the last answer's size asks.
constexpr std::size_t kLeastAnswer = 16 * 1024;
constexpr std::size_t kMostAnswerHint = 64 * 1024 * 1024;
constexpr std::size_t kAnswerSlack = 64 * 1024;

// Statements kept compiled per connection: a page sends the same few texts again and again, and
// compiling a statement costs about as much as running a small one.
constexpr std::size_t kKeptStatements = 16;

struct SqlDatabases::Connection {
  std::mutex mu;  // one statement at a time
  std::size_t last_answer = 0;  // the size of the last select's answer, under mu
  sqlite::Database db;
  Checks checks;
  // Texts of one statement each, compiled; the last used last. Under mu; they go before db.
  struct Kept {
    std::string text;
    sqlite::Statement st;
  };
  std::vector<Kept> kept;

  Connection(sqlite::Database d, AttachRoots r) : db(std::move(d)), checks{std::move(r)} {}

  // What is written of each column a row shows: its name, escaped once per statement, and where
  // its value comes from. A name given twice keeps its first place and takes the last column's
  // value, as a JSON object would.
  struct Key {
    std::string text;  // "name": (behind a comma but for the first)
    int column = 0;
  };

  // Runs every statement of `query`; with `rows`, each row is appended to it as a JSON object
  // (after a comma unless it holds only the opening bracket), columns in the statement's order.
  Status run(std::string_view query, const Json& values, std::string* rows) {
    std::size_t next = 0;
    std::vector<Key> keys;
    if (Kept* k = kept_for(query)) return run_kept(*k, values, next, rows, keys);
    const std::string_view whole = query;
    for (bool first = true;; first = false) {
      checks.run_once = false;
      auto st = db.prepare_next(query);
      if (!st) return std::unexpected(st.error());
      if (!*st) break;
      if (first && !checks.run_once && query.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos)
        return run_kept(keep(whole, std::move(**st)), values, next, rows, keys);
      if (auto r = run_one(**st, values, next, rows, keys); !r) return r;
    }
    return {};
  }

  Kept* kept_for(std::string_view text) {
    auto it = std::find_if(kept.rbegin(), kept.rend(), [&](const Kept& k) { return k.text == text; });
    if (it == kept.rend()) return nullptr;
    std::rotate(it.base() - 1, it.base(), kept.end());
    return &kept.back();
  }

  Kept& keep(std::string_view text, sqlite::Statement st) {
    if (kept.size() >= kKeptStatements) kept.erase(kept.begin());
    kept.push_back(Kept{std::string(text), std::move(st)});
    return kept.back();
  }

  // A kept statement is left reset and unbound, whatever the run gave: no read stays open and no
  // bound text stays held.
  Status run_kept(Kept& k, const Json& values, std::size_t& next, std::string* rows, std::vector<Key>& keys) {
    Status r = run_one(k.st, values, next, rows, keys);
    k.st.reset();
    k.st.clear_bindings();
    return r;
  }

  static Status run_one(sqlite::Statement& s, const Json& values, std::size_t& next, std::string* rows, std::vector<Key>& keys) {
    if (auto b = bind_values(s, values, next); !b) return b;
    for (bool first = true;; first = false) {
      auto step = s.step();
      if (!step) return std::unexpected(step.error());
      if (!*step) return {};
      if (!rows) continue;
      // Named once a row is there: a statement compiled before the schema changed is compiled
      // again by its first step, and may then show other columns.
      if (first) keys_of(s, keys);
      std::string& out = *rows;
      out += out.size() > 1 ? ",{" : "{";
      for (const Key& k : keys) {
        out += k.text;
        append_column(out, s.handle(), k.column);
      }
      out += '}';
    }
  }

  static void keys_of(const sqlite::Statement& s, std::vector<Key>& keys) {
    keys.clear();
    for (int i = 0; i < s.column_count(); ++i) {
      const std::string_view name = s.column_name(i);
      auto same = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return s.column_name(k.column) == name; });
      if (same != keys.end()) {
        // Found by its first column's name; the value is now this later column's.
        same->column = i;
        continue;
      }
      Key k;
      if (!keys.empty()) k.text += ',';
      append_json_string(k.text, name);
      k.text += ':';
      k.column = i;
      keys.push_back(std::move(k));
    }
  }
};

SqlDatabases::~SqlDatabases() = default;

Result<fs::path> SqlDatabases::file_of(std::string_view db) const {
  if (!db.starts_with(kScheme) || db.size() == kScheme.size()) return fail("invalid connection url: {}", db);
  std::string_view rest = db.substr(kScheme.size());
  if (rest.find('\0') != std::string_view::npos) return fail("invalid connection url: {}", db);
  fs::path p(rest);
  if (!p.is_absolute()) p = base_ / p;
  return p.lexically_normal();
}

Result<std::shared_ptr<SqlDatabases::Connection>> SqlDatabases::open_connection(const std::string& db) const {
  auto file = file_of(db);
  if (!file) return std::unexpected(file.error());
  // A relative name lives in the application's data folder, made on first use.
  if (!fs::path(db.substr(kScheme.size())).is_absolute()) {
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
  }
  auto opened = sqlite::Database::open(*file);
  if (!opened) return fail("error returned from database: {}", opened.error());
  if (auto st = opened->exec("PRAGMA trusted_schema = OFF;"); !st) return fail("error returned from database: {}", st.error());
  // A page's SQL may not corrupt the file on purpose, read native pointers or load code.
  sqlite3* h = opened->handle();
  for (auto [option, on] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
                            std::pair{SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0}}) {
    if (sqlite3_db_config(h, option, on, nullptr) != SQLITE_OK) return fail("error returned from database: {}", opened->error_message());
  }
  auto conn = std::make_shared<Connection>(std::move(*opened), AttachRoots{base_, file->parent_path()});
  sqlite3_set_authorizer(h, authorize, &conn->checks);
  return conn;
}

Result<std::shared_ptr<SqlDatabases::Connection>> SqlDatabases::find(std::string_view window, const std::string& db) {
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(db);
    if (it == open_.end()) return fail_text(not_loaded(db));
    if (auto w = it->second.find(window); w != it->second.end()) return w->second.connection;
  }
  auto conn = open_connection(db);
  if (!conn) return conn;
  std::lock_guard lk(mu_);
  auto it = open_.find(db);
  if (it == open_.end()) return fail_text(not_loaded(db));
  auto [w, made] = it->second.emplace(std::string(window), Held{std::move(*conn), 1});
  return w->second.connection;
}

Result<std::string> SqlDatabases::load(std::string_view window, const std::string& db) {
  if (auto file = file_of(db); !file) return std::unexpected(file.error());
  {
    std::lock_guard lk(mu_);
    if (auto it = open_.find(db); it != open_.end()) {
      if (auto w = it->second.find(window); w != it->second.end()) {
        ++w->second.holds;
        return db;
      }
    }
  }
  auto conn = open_connection(db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lk(mu_);
  auto& windows = open_[db];
  // A load of the same window meanwhile: its first connection stays.
  auto [w, made] = windows.emplace(std::string(window), Held{std::move(*conn), 0});
  ++w->second.holds;
  return db;
}

Result<Json> SqlDatabases::execute(std::string_view window, const std::string& db, std::string_view query,
                                   const Json& values) {
  auto conn = find(window, db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lk((*conn)->mu);
  const std::int64_t before = (*conn)->db.total_changes();
  if (auto st = (*conn)->run(query, values, nullptr); !st) return fail("error returned from database: {}", st.error());
  return Json::array({(*conn)->db.total_changes() - before, (*conn)->db.last_insert_rowid()});
}

Result<JsonText> SqlDatabases::select(std::string_view window, const std::string& db, std::string_view query,
                                      const Json& values) {
  auto conn = find(window, db);
  if (!conn) return std::unexpected(conn.error());
  JsonText rows;
  std::lock_guard lk((*conn)->mu);
  // Room for as much as the connection's last answer held: a page asks the same queries again,
  // and a buffer grown while writing costs a copy and fresh pages at every doubling.
  // The slack covers the room a text's last piece asks for beyond what it writes.
  rows.text.reserve(std::clamp((*conn)->last_answer + kAnswerSlack, kLeastAnswer, kMostAnswerHint));
  rows.text += '[';
  if (auto st = (*conn)->run(query, values, &rows.text); !st) return fail("error returned from database: {}", st.error());
  rows.text += ']';
  (*conn)->last_answer = rows.text.size();
  return rows;
}

Result<bool> SqlDatabases::close(std::string_view window, const std::optional<std::string>& db) {
  std::vector<std::shared_ptr<Connection>> closing;  // closed outside the lock
  std::lock_guard lk(mu_);
  // One hold (all of them with `all`); the connection goes with the last.
  auto release = [&](decltype(open_)::iterator it, bool all) {
    auto w = it->second.find(window);
    if (w == it->second.end()) return false;
    if (all || --w->second.holds <= 0) {
      closing.push_back(std::move(w->second.connection));
      it->second.erase(w);
    }
    if (it->second.empty()) open_.erase(it);
    return true;
  };
  if (!db) {
    for (auto it = open_.begin(); it != open_.end();) release(it++, true);
    return true;
  }
  auto it = open_.find(*db);
  if (it == open_.end()) return fail_text(not_loaded(*db));
  return release(it, false);
}

std::size_t SqlDatabases::open_count() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [db, windows] : open_) n += windows.size();
  return n;
}

int SqlDatabases::holds(std::string_view window, std::string_view db) const {
  std::lock_guard lk(mu_);
  auto it = open_.find(db);
  if (it == open_.end()) return 0;
  auto w = it->second.find(window);
  return w == it->second.end() ? 0 : w->second.holds;
}

}  // namespace orbitane::app::plugins
