/*
 * Stores tables of scalar and vector columns in one SQLite file and answers nearest-neighbour
 * queries through in-memory faiss indexes. Appends and deletes raise the table's version in the
 * same transaction as the rows, then patch the index if it was current; otherwise a later search
 * rebuilds it. A search pins a read snapshot, checks the index against the version seen there,
 * ranks row ids by distance and reads the full rows from that snapshot. Connections come from a
 * shared pool and each index has its own lock. Index positions follow ascending row ids, an order
 * the binary search, the bitmaps and the patches all rely on.
 */
#include "kb/vector_db.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <faiss/IndexFlat.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "kb/vector_filter.hpp"
#include "sessions/path_arg.hpp"

namespace orbitane::kb {
namespace fs = std::filesystem;
using FaissId = faiss::Index::idx_t;
namespace {

// Caps the connections kept open between calls, not those in use: a ninth one returned while eight
// are idle is closed.
constexpr std::size_t kIdleConnections = 8;

// Layout of the file: a catalogue of tables with their schema and a version that every write
// raises, and per table two SQL tables named from its catalogue id, so no outside text ever
// becomes an SQL name: vt_<id> holds the scalar columns (c<position>), vl_<id> the list columns
// (l<position>) by the same row id, which keeps the rows table narrow for filter scans.
constexpr std::string_view kCatalogue =
    "CREATE TABLE IF NOT EXISTS vector_tables ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, schema TEXT NOT NULL, "
    "version INTEGER NOT NULL DEFAULT 0);";

std::string rows_table(std::int64_t id) { return fmt::format("vt_{}", id); }
std::string lists_table(std::int64_t id) { return fmt::format("vl_{}", id); }
bool is_list(const Field& f) { return f.type.kind == TypeKind::fixed_size_list; }
bool has_lists(const Schema& s) { return std::any_of(s.fields.begin(), s.fields.end(), is_list); }
std::string not_found(std::string_view name) { return fmt::format("Table '{}' was not found", name); }

// These strings are part of the stored format. schema_from_text() matches them literally, so
// changing one makes the existing schema records that use it unreadable.
const char* kind_name(TypeKind k) {
  switch (k) {
    case TypeKind::utf8: return "utf8";
    case TypeKind::int64: return "int64";
    case TypeKind::float32: return "float32";
    case TypeKind::fixed_size_list: return "fixed_size_list";
  }
  return "";
}

std::string schema_to_text(const Schema& schema) {
  Json fields = Json::array();
  for (const Field& f : schema.fields) {
    Json j{{"name", f.name}, {"type", kind_name(f.type.kind)}, {"nullable", f.nullable}};
    // The three list keys are written for list columns only, and the reader requires all three
    // there.
    if (is_list(f)) {
      j["list_size"] = f.type.list_size;
      j["item_name"] = f.type.item_name;
      j["item_nullable"] = f.type.item_nullable;
    }
    fields.push_back(std::move(j));
  }
  return to_compact(fields);
}

Result<Schema> schema_from_text(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_array()) return fail("the schema record is damaged");
  Schema s;
  // at() throws when a key is absent or the entry is no object, and get() throws on a wrong type,
  // so one handler turns every such defect into an ordinary error instead of an exception reaching
  // the caller.
  try {
    for (const Json& f : *j) {
      Field field;
      field.name = f.at("name").get<std::string>();
      field.nullable = f.at("nullable").get<bool>();
      std::string kind = f.at("type").get<std::string>();
      if (kind == "utf8") field.type = DataType::utf8();
      else if (kind == "int64") field.type = DataType::int64();
      else if (kind == "float32") field.type = DataType::float32();
      else if (kind == "fixed_size_list") {
        // The record comes with the file (a package's vector folder): a size that is not a
        // positive 32-bit integer is damage, not a width to cut or wrap.
        const Json& size = f.at("list_size");
        // Tested on the JSON number before get() narrows it: 4294967298, for example, would become
        // 2 in 32 bits.
        if (!size.is_number_integer() || size < 1 || size > std::numeric_limits<std::int32_t>::max())
          return fail("the schema record is damaged");
        field.type = DataType::float_list(size.get<std::int32_t>());
        field.type.item_name = f.at("item_name").get<std::string>();
        field.type.item_nullable = f.at("item_nullable").get<bool>();
      } else {
        return fail("the schema record names an unknown type {}", kind);
      }
      s.fields.push_back(std::move(field));
    }
  } catch (const nlohmann::json::exception&) {
    return fail("the schema record is damaged");
  }
  return s;
}

struct TableRecord {
  std::int64_t id = 0;
  Schema schema;
  std::int64_t version = 0;
};

// Separates three outcomes: an error when the query or the schema text fails, an empty optional
// when no table has this id, and the record otherwise. Inside a transaction the schema and version
// belong to the same snapshot as the rows read next to them.
Result<std::optional<TableRecord>> read_record(sqlite::Database& db, std::int64_t id) {
  auto st = db.prepare("SELECT schema, version FROM vector_tables WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TableRecord>{};
  auto schema = schema_from_text(st->column_text(0));
  if (!schema) return std::unexpected(schema.error());
  return std::optional<TableRecord>(TableRecord{id, std::move(*schema), st->column_int(1)});
}

// The record of a table that must still exist.
Result<TableRecord> existing_record(sqlite::Database& db, std::int64_t id, std::string_view name) {
  auto rec = read_record(db, id);
  if (!rec) return std::unexpected(rec.error());
  // A table handle can outlive its table, so a missing record becomes the same message that
  // opening an unknown name gives.
  if (!*rec) return fail_text(not_found(name));
  return std::move(**rec);
}

// Must run in the transaction that changes the rows, so a snapshot shows both the new rows and the
// new version or neither. add() and delete_rows() also count on a step of exactly one when they
// set the index to before + 1.
Status bump_version(sqlite::Database& db, std::int64_t id) {
  auto st = db.prepare("UPDATE vector_tables SET version = version + 1 WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return b;
  return st->run();
}

Status run_sql(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

// A read transaction: every statement in it sees one snapshot of the file. Rolled back when left
// without commit().
class ReadTransaction {
 public:
  // Declare it after the connection's lease: destruction runs in reverse, so the rollback happens
  // before the connection goes back to the pool.
  explicit ReadTransaction(sqlite::Database& db) : db_(db) {}
  ~ReadTransaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Status begin() {
    auto r = db_.exec("BEGIN");
    // Remembers whether BEGIN succeeded, so the destructor does not roll back a transaction that
    // was never opened.
    open_ = r.has_value();
    return r;
  }
  Status commit() {
    open_ = false;
    return db_.exec("COMMIT");
  }

 private:
  sqlite::Database& db_;
  bool open_ = false;
};

// A filter turned into an SQL condition on the rows table, its text bound as a parameter.
struct Condition {
  // The parsed form is kept beside the SQL because add() needs the kind to decide whether it can
  // evaluate the condition in memory.
  Filter filter;
  std::string sql;                  // empty: every row
  std::size_t column = 0;           // equals, like
  std::string parameter;
};

// Turns filter text into SQL that holds only a column position and a placeholder. A filter on the
// column at position 2 becomes "c2 = ?" or "c2 GLOB ?", and the literal travels separately in
// parameter, so neither the column name nor the value is ever spliced into a statement.
Result<Condition> compile(std::string_view text, const Schema& schema) {
  auto f = parse_filter(text);
  if (!f) return std::unexpected(f.error());
  Condition c{*f};
  // Leaves sql empty, which callers must test before adding a WHERE clause or binding a parameter.
  if (f->kind == Filter::Kind::all) return c;
  auto at = schema.index_of(f->column);
  if (!at) return fail("Invalid filter: no column named {}", f->column);
  // List columns live in the other SQL table, so a condition on the rows table could not name
  // them.
  if (is_list(schema.fields[*at])) return fail("Invalid filter: column {} cannot be compared", f->column);
  c.column = *at;
  if (f->kind == Filter::Kind::equals) {
    c.sql = fmt::format("c{} = ?", *at);
    c.parameter = f->literal;
  } else {
    // GLOB is case-sensitive, whereas SQLite's LIKE ignores ASCII case by default; the pattern
    // therefore has to be rewritten in GLOB's own wildcards first.
    c.sql = fmt::format("c{} GLOB ?", *at);
    c.parameter = like_to_glob(f->literal);
  }
  return c;
}

// Identifies a condition in the selection cache. The two numbers come first and the free text
// last, so a separator character inside the parameter cannot make two different conditions share a
// key.
std::string condition_key(const Condition& c) {
  return fmt::format("{}\x1f{}\x1f{}", static_cast<int>(c.filter.kind), c.column, c.parameter);
}

Status bind_cell(sqlite::Statement& st, int index, const Array& a, std::size_t row) {
  // Nulls are handled before the switch, so the value stored under a null cell is never read.
  if (a.is_null(row)) return st.bind(index, nullptr);
  switch (a.type.kind) {
    case TypeKind::utf8: return st.bind(index, std::string_view(a.text[row]));
    case TypeKind::int64: return st.bind(index, a.ints[row]);
    case TypeKind::float32: return st.bind(index, static_cast<double>(a.floats[row]));
    case TypeKind::fixed_size_list:
      return st.bind_blob(index, a.list(row), static_cast<std::size_t>(a.type.list_size) * sizeof(float));
  }
  return {};
}

// Appends one cell read from a statement column to an array of the field's type.
void read_cell(const sqlite::Statement& st, int i, const Field& f, Array& a) {
  bool null = st.column_type(i) == sqlite::Type::null;
  // The validity vector stays empty while no null has been seen. The first null fills it with true
  // for the cells already present, and from then on every cell adds a flag: after two values and a
  // null it holds true, true, false.
  if (null || !a.valid.empty()) {
    if (a.valid.empty()) a.valid.assign(a.length(), true);
    a.valid.push_back(!null);
  }
  switch (f.type.kind) {
    case TypeKind::utf8: a.text.push_back(null ? std::string() : st.column_text(i)); break;
    case TypeKind::int64: a.ints.push_back(null ? 0 : st.column_int(i)); break;
    case TypeKind::float32: a.floats.push_back(null ? 0.0f : static_cast<float>(st.column_double(i))); break;
    case TypeKind::fixed_size_list: {
      auto n = static_cast<std::size_t>(f.type.list_size);
      auto blob = st.column_blob(i);
      std::size_t at = a.floats.size();
      // The full width is appended even for a null, so row r of a list of n floats always starts
      // at r * n. A blob of another size is not copied and leaves zeros in its place.
      a.floats.resize(at + n, 0.0f);
      if (!null && blob.size() == n * sizeof(float)) std::memcpy(a.floats.data() + at, blob.data(), blob.size());
      break;
    }
  }
}

Array empty_array(const Field& f) {
  Array a;
  a.type = f.type;
  return a;
}

}  // namespace

// The in-memory search index of one table: the vectors of one list column in a faiss flat L2
// index (position = order of row id), the row id of each position, and the bitmaps of the filters
// searched so far. Valid for one table version.
struct TableIndex {
  // Guards all the members below. Searching and measuring take it shared; patching, rebuilding and
  // adding a selection take it exclusively.
  std::shared_mutex mu;
  // Stored versions start at 0 and only rise, so -1 can never equal one and forces a rebuild.
  std::int64_t version = -1;  // the table version it reflects; -1: not built
  std::size_t column = 0;     // schema position of the indexed column
  std::size_t dim = 0;
  std::unique_ptr<faiss::IndexFlatL2> flat;
  std::vector<std::int64_t> rids;  // by position, ascending
  struct Selection {
    Condition condition;
    std::vector<std::uint8_t> bits;  // one per position
    std::size_t count = 0;
  };
  // Keyed by condition_key(). The bits refer to positions, so whatever moves or replaces positions
  // must also adjust or clear these entries.
  std::map<std::string, Selection> selections;

  std::size_t positions() const { return rids.size(); }
  // Binary search, valid only because rids is ascending. Returns nothing for a row that has no
  // place in the index, such as one whose vector is null.
  std::optional<std::size_t> position_of(std::int64_t rid) const {
    auto it = std::lower_bound(rids.begin(), rids.end(), rid);
    if (it == rids.end() || *it != rid) return std::nullopt;
    return static_cast<std::size_t>(it - rids.begin());
  }
  // Eight positions share a byte, lowest bit first: position 10 is bit 2 of byte 1, so the mask is
  // 4.
  static void set_bit(std::vector<std::uint8_t>& bits, std::size_t i) {
    if (bits.size() <= i / 8) bits.resize(i / 8 + 1, 0);
    bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  static bool bit(const std::vector<std::uint8_t>& bits, std::size_t i) {
    return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1u;
  }
  // Counts capacity rather than size, so spare room from reserve_more() and storage left over
  // after compact() are included.
  std::size_t bytes() const {
    std::size_t n = rids.capacity() * sizeof(std::int64_t) + (flat ? flat->codes.capacity() : 0);
    for (const auto& [key, s] : selections) n += s.bits.capacity();
    return n;
  }

  // Grows the vector storage by a sixteenth at a time rather than doubling, so the index holds
  // little more than the vectors themselves.
  void reserve_more(std::size_t rows) {
    std::size_t need = (rids.size() + rows) * dim * sizeof(float);
    auto& codes = flat->codes;
    // With dim 4 a row takes 16 bytes. If 1600 rows fill a capacity of 25600 bytes, one more row
    // needs 25616, but max(25616, 25600 + 1600) reserves 27200, which leaves space for 100 rows
    // before the next reallocation. A large batch gets exactly what it needs.
    if (codes.capacity() < need) codes.reserve(std::max(need, codes.capacity() + codes.capacity() / 16));
    if (rids.capacity() < rids.size() + rows)
      rids.reserve(std::max(rids.size() + rows, rids.capacity() + rids.capacity() / 16));
  }

  // Writes the floats straight into faiss's byte storage instead of calling its add method. The
  // caller must pass row ids in ascending order and hold the lock exclusively, and v must point to
  // dim floats.
  void append(std::int64_t rid, const float* v) {
    auto& codes = flat->codes;
    const auto* p = reinterpret_cast<const std::uint8_t*>(v);
    codes.insert(codes.end(), p, p + dim * sizeof(float));
    rids.push_back(rid);
    // faiss scans ntotal vectors, so this count has to follow each direct change of codes.
    flat->ntotal = static_cast<FaissId>(rids.size());
  }

  // Keeps the positions for which keep[i] is true, in order.
  void compact(const std::vector<bool>& keep) {
    auto& codes = flat->codes;
    const std::size_t row = dim * sizeof(float);
    std::size_t out = 0;
    std::vector<std::size_t> moved(keep.size());
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (!keep[i]) continue;
      if (out != i) {
        // out never exceeds i, so a vector moves only towards the front and lands where the old
        // content has already been moved or dropped.
        std::memmove(codes.data() + out * row, codes.data() + i * row, row);
        rids[out] = rids[i];
      }
      moved[i] = out++;
    }
    // Must use the old bitmaps together with the old-to-new map, because the selections are
    // numbered by the positions held before the move. With the flags above, bits set at 1 and 3
    // leave a single bit at 2 and a count of 1.
    for (auto& [key, s] : selections) {
      std::vector<std::uint8_t> bits((out + 7) / 8, 0);
      std::size_t count = 0;
      for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i] && bit(s.bits, i)) {
          set_bit(bits, moved[i]);
          ++count;
        }
      }
      s.bits = std::move(bits);
      s.count = count;
    }
    codes.resize(out * row);
    rids.resize(out);
    flat->ntotal = static_cast<FaissId>(out);
  }
};

struct VectorDatabase::Impl {
  fs::path folder;
  fs::path file;
  // Guards idle only. It is held just long enough to take or return a connection, not while a
  // statement runs.
  std::mutex pool_mu;
  std::vector<sqlite::Database> idle;
  // Guards the map, not the indexes in it: those are locked through their own mutex after this one
  // is released, so a long rebuild of one table does not block access to another.
  std::mutex indexes_mu;
  // Shared ownership lets a search finish on its index even if the table is dropped and the entry
  // erased meanwhile.
  std::map<std::int64_t, std::shared_ptr<TableIndex>> indexes;

  // A pooled connection, given back when the lease ends.
  class Lease {
   public:
    Lease(Impl* impl, sqlite::Database db) : impl_(impl), db_(std::move(db)) {}
    // Moving from an optional leaves it engaged, so it is reset by hand; otherwise the emptied
    // lease would also push a connection into the pool when destroyed.
    Lease(Lease&& o) noexcept : impl_(o.impl_), db_(std::move(o.db_)) { o.db_.reset(); }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (!db_) return;
      // Statements and transactions on the connection must have ended by now. Callers ensure this
      // by declaring them after the lease, so that they are destroyed first.
      std::lock_guard lock(impl_->pool_mu);
      if (impl_->idle.size() < kIdleConnections) impl_->idle.push_back(std::move(*db_));
    }
    sqlite::Database& operator*() { return *db_; }
    sqlite::Database* operator->() { return &*db_; }

   private:
    Impl* impl_;
    std::optional<sqlite::Database> db_;
  };

  Result<Lease> lease() {
    std::optional<sqlite::Database> pooled;
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        pooled.emplace(std::move(idle.back()));
        idle.pop_back();
      }
    }
    // Opening a new connection happens outside the pool lock, so a slow open does not hold up
    // other callers.
    if (pooled) return Lease(this, std::move(*pooled));
    auto db = sqlite::Database::open(file, sqlite::Options{.access = sqlite::Access::read_write});
    if (!db) return std::unexpected(db.error());
    return Lease(this, std::move(*db));
  }

  // Creates an empty, unbuilt entry when there is none. Only a search uses it, since a write has
  // nothing to patch in an index that does not exist.
  std::shared_ptr<TableIndex> index_of(std::int64_t id) {
    std::lock_guard lock(indexes_mu);
    auto& slot = indexes[id];
    if (!slot) slot = std::make_shared<TableIndex>();
    return slot;
  }
  std::shared_ptr<TableIndex> existing_index(std::int64_t id) {
    std::lock_guard lock(indexes_mu);
    auto it = indexes.find(id);
    return it == indexes.end() ? nullptr : it->second;
  }
  void forget_index(std::int64_t id) {
    std::lock_guard lock(indexes_mu);
    indexes.erase(id);
  }
};

VectorDatabase::VectorDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorDatabase::~VectorDatabase() = default;

const fs::path& VectorDatabase::file() const { return impl_->file; }

Result<std::shared_ptr<VectorDatabase>> VectorDatabase::connect(const fs::path& folder) {
  // The folder reaches the system as a C string: cut at a NUL it would name another folder.
  if (sessions::holds_nul(folder.native())) return fail_text(std::string(sessions::kNulInPath));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_text(ec.message());
  if (!fs::is_directory(folder, ec)) return fail("{} is not a folder", folder.string());
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  impl->file = folder / std::string(kVectorFileName);
  // Large pages keep several embeddings on one page; the size can only be chosen before WAL is on.
  auto db = sqlite::Database::open(impl->file, sqlite::Options{.wal = false});
  if (!db) return std::unexpected(db.error());
  if (auto r = db->exec("PRAGMA page_size = 16384;"); !r) return std::unexpected(r.error());
  if (auto r = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r)
    return std::unexpected(r.error());
  if (auto r = db->exec(kCatalogue); !r) return std::unexpected(r.error());
  // The connection that set up the file becomes the first one in the pool.
  impl->idle.push_back(std::move(*db));
  return std::make_shared<VectorDatabase>(std::move(impl));
}

Result<std::vector<std::string>> VectorDatabase::table_names() {
  auto db = impl_->lease();
  if (!db) return std::unexpected(db.error());
  auto st = (*db)->prepare("SELECT name FROM vector_tables ORDER BY id");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back(st->column_text(0));
  }
  return names;
}

// The handle keeps the table's id. AUTOINCREMENT never reuses an id, so after a drop and a new
// table of the same name an old handle reports "not found" rather than reaching the new table.
Result<VectorTable> VectorDatabase::open_table(std::string_view name) {
  auto db = impl_->lease();
  if (!db) return std::unexpected(db.error());
  auto st = (*db)->prepare("SELECT id FROM vector_tables WHERE name = ?");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, name); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail_text(not_found(name));
  return VectorTable(shared_from_this(), st->column_int(0), std::string(name));
}

Status VectorDatabase::drop_table(std::string_view name) {
  auto db = impl_->lease();
  if (!db) return std::unexpected(db.error());
  // Declared outside the transaction because the index is forgotten only after the transaction has
  // ended.
  std::int64_t id = 0;
  auto r = (*db)->transaction([&]() -> Status {
    auto st = (*db)->prepare("SELECT id FROM vector_tables WHERE name = ?");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, name); !b) return b;
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail_text(not_found(name));
    id = st->column_int(0);
    st->reset();  // a statement still running on the connection would keep the table locked
    auto del = (*db)->prepare("DELETE FROM vector_tables WHERE id = ?");
    if (!del) return std::unexpected(del.error());
    if (auto b = del->bind(1, id); !b) return b;
    if (auto d = del->run(); !d) return d;
    if (auto d = run_sql(**db, "DROP TABLE IF EXISTS " + rows_table(id)); !d) return d;
    return run_sql(**db, "DROP TABLE IF EXISTS " + lists_table(id));
  });
  // Only on success: if the drop failed the table is still there, and so is the index that
  // reflects it.
  if (r) impl_->forget_index(id);
  return r;
}

// Checks the schema before taking a connection, then writes the catalogue entry and both SQL
// tables in one transaction, so a failure cannot leave a catalogue entry without its tables.
Status VectorDatabase::create_table(std::string_view name, const Schema& schema) {
  if (schema.fields.empty()) return fail("a table needs at least one column");
  std::set<std::string> names;
  for (const Field& f : schema.fields) {
    if (!names.insert(f.name).second) return fail("the column name {} is given twice", f.name);
    if (is_list(f) && f.type.list_size <= 0) return fail("the list column {} needs a positive list size", f.name);
  }
  auto db = impl_->lease();
  if (!db) return std::unexpected(db.error());
  return (*db)->transaction([&]() -> Status {
    auto exists = (*db)->prepare("SELECT 1 FROM vector_tables WHERE name = ?");
    if (!exists) return std::unexpected(exists.error());
    if (auto b = exists->bind(1, name); !b) return b;
    auto row = exists->step();
    if (!row) return std::unexpected(row.error());
    if (*row) return fail("Table '{}' already exists", name);
    auto ins = (*db)->prepare("INSERT INTO vector_tables (name, schema) VALUES (?, ?)");
    if (!ins) return std::unexpected(ins.error());
    if (auto b = ins->bind_all(name, schema_to_text(schema)); !b) return b;
    if (auto i = ins->run(); !i) return i;
    // Read directly after the catalogue insert, as the next insert on this connection would
    // replace it.
    std::int64_t id = (*db)->last_insert_rowid();
    std::string rows = "CREATE TABLE " + rows_table(id) + " (rid INTEGER PRIMARY KEY";
    std::string lists = "CREATE TABLE " + lists_table(id) + " (rid INTEGER PRIMARY KEY";
    // Positions count over the whole schema, not per SQL table. For columns (text, list, integer)
    // the rows table gets c0 and c2 and the lists table gets l1. add(), compile() and search()
    // build the same names from the schema.
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const Field& f = schema.fields[i];
      const char* null = f.nullable ? "" : " NOT NULL";
      switch (f.type.kind) {
        case TypeKind::utf8: rows += fmt::format(", c{} TEXT{}", i, null); break;
        case TypeKind::int64: rows += fmt::format(", c{} INTEGER{}", i, null); break;
        case TypeKind::float32: rows += fmt::format(", c{} REAL{}", i, null); break;
        case TypeKind::fixed_size_list: lists += fmt::format(", l{} BLOB{}", i, null); break;
      }
    }
    // The rows table is made even when it has no scalar columns, because its row ids are what
    // define the rows; the lists table exists only if there is a list column.
    if (auto c = run_sql(**db, rows + ")"); !c) return c;
    if (has_lists(schema)) return run_sql(**db, lists + ")");
    return {};
  });
}

VectorTable::VectorTable(std::shared_ptr<VectorDatabase> db, std::int64_t id, std::string name)
    : db_(std::move(db)), id_(id), name_(std::move(name)) {}

Result<Schema> VectorTable::schema() const {
  auto db = db_->impl().lease();
  if (!db) return std::unexpected(db.error());
  auto rec = existing_record(**db, id_, name_);
  if (!rec) return std::unexpected(rec.error());
  return rec->schema;
}

// Inserts the batch in one transaction and collects the row ids SQLite assigns, then applies the
// same rows to the index. The second half touches memory only, so once the transaction has
// succeeded the call reports success whether or not the index could be patched.
Status VectorTable::add(const RecordBatch& batch) {
  auto& impl = db_->impl();
  auto db = impl.lease();
  if (!db) return std::unexpected(db.error());
  std::int64_t before = 0;
  std::vector<std::int64_t> rids;
  auto r = (*db)->transaction([&]() -> Status {
    auto rec = existing_record(**db, id_, name_);
    if (!rec) return std::unexpected(rec.error());
    const Schema& schema = rec->schema;
    if (!(batch.schema == schema)) return fail("the batch's schema does not match the table's");
    // The version read inside the transaction is the one an index must have for this batch to be
    // the only difference.
    before = rec->version;
    std::string cols, marks, list_cols, list_marks;
    // Builds both column lists in schema order. For (text, list, integer) this gives "c0, c2" with
    // "?, ?" and "l1" with "?"; the loops that bind the cells must walk the schema in the same
    // order.
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      std::string& c = is_list(schema.fields[i]) ? list_cols : cols;
      std::string& m = is_list(schema.fields[i]) ? list_marks : marks;
      c += fmt::format("{}{}{}", c.empty() ? "" : ", ", is_list(schema.fields[i]) ? "l" : "c", i);
      m += m.empty() ? "?" : ", ?";
    }
    // A table of list columns alone has nothing to name here, and SQL allows no empty column list,
    // so the row is made with DEFAULT VALUES just to obtain its id.
    auto row_st = (*db)->prepare(cols.empty() ? "INSERT INTO " + rows_table(id_) + " DEFAULT VALUES"
                                              : "INSERT INTO " + rows_table(id_) + " (" + cols + ") VALUES (" +
                                                    marks + ")");
    if (!row_st) return std::unexpected(row_st.error());
    std::optional<sqlite::Statement> list_st;
    if (!list_cols.empty()) {
      auto st = (*db)->prepare("INSERT INTO " + lists_table(id_) + " (rid, " + list_cols + ") VALUES (?, " +
                               list_marks + ")");
      if (!st) return std::unexpected(st.error());
      list_st.emplace(std::move(*st));
    }
    rids.reserve(batch.num_rows());
    for (std::size_t row = 0; row < batch.num_rows(); ++row) {
      // Parameters count from 1. p is raised before use and so starts at 1, while q starts at 2
      // because parameter 1 of the lists insert is the row id.
      int p = 0, q = 1;
      for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (is_list(schema.fields[i])) continue;
        if (auto b = bind_cell(*row_st, ++p, batch.columns[i], row); !b) return b;
      }
      if (auto s = row_st->run(); !s) return s;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      row_st->reset();
      // Must be read before the lists insert, which carries the same id and so ties the two halves
      // of the row together.
      std::int64_t rid = (*db)->last_insert_rowid();
      rids.push_back(rid);
      if (!list_st) continue;
      if (auto b = list_st->bind(1, rid); !b) return b;
      for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (!is_list(schema.fields[i])) continue;
        if (auto b = bind_cell(*list_st, ++q, batch.columns[i], row); !b) return b;
      }
      if (auto s = list_st->run(); !s) return s;
      list_st->reset();
    }
    return bump_version(**db, id_);
  });
  if (!r) return r;

  // This connection's own rows go straight into the index when it reflects the version the
  // append started from; otherwise the next search rebuilds it.
  auto index = impl.existing_index(id_);
  if (!index) return {};
  std::unique_lock lock(index->mu);
  if (index->version != before || !index->flat) return {};
  const Array& vectors = batch.columns[index->column];
  index->reserve_more(batch.num_rows());
  std::vector<std::size_t> added;  // batch rows that got a position
  for (std::size_t row = 0; row < batch.num_rows(); ++row) {
    // Rows without a vector get no position, just as rebuild() skips them.
    if (vectors.is_null(row)) continue;
    added.push_back(row);
    index->append(rids[row], vectors.list(row));
  }
  // The first position given to this batch. With 10 positions before and a batch of three rows
  // whose second vector is null, added is {0, 2}, there are now 12 positions, and first is 10, so
  // batch row 2 sits at position 11.
  std::size_t first = index->positions() - added.size();
  for (auto it = index->selections.begin(); it != index->selections.end();) {
    auto& s = it->second;
    const Array& column = batch.columns[s.condition.column];
    // Only equality on a text column can be repeated by comparing strings. On a numeric column
    // SQLite converts the bound text before comparing, and a GLOB pattern would need its own
    // matcher, so those selections are dropped.
    if (s.condition.filter.kind != Filter::Kind::equals || column.type.kind != TypeKind::utf8) {
      it = index->selections.erase(it);  // worked out again by the next search that needs it
      continue;
    }
    for (std::size_t k = 0; k < added.size(); ++k) {
      std::size_t row = added[k];
      // A null never satisfies "=" in SQL, hence the explicit test.
      if (!column.is_null(row) && column.text[row] == s.condition.parameter) {
        TableIndex::set_bit(s.bits, first + k);
        ++s.count;
      }
    }
    ++it;
  }
  // Set last, once vectors and selections both include the batch.
  index->version = before + 1;
  return {};
}

// Deletes the matching rows, collects their ids, removes their list cells by id and then compacts
// the index. An "all" filter empties the table. Returns the number of rows removed, including
// those that had no vector.
Result<std::size_t> VectorTable::delete_rows(std::string_view filter) {
  // Rejects malformed text before a connection is taken; the column can be checked only later,
  // against the schema read in the transaction.
  if (auto f = parse_filter(filter); !f) return std::unexpected(f.error());
  auto& impl = db_->impl();
  auto db = impl.lease();
  if (!db) return std::unexpected(db.error());
  std::int64_t before = 0;
  std::vector<std::int64_t> gone;
  auto r = (*db)->transaction([&]() -> Status {
    auto rec = existing_record(**db, id_, name_);
    if (!rec) return std::unexpected(rec.error());
    before = rec->version;
    auto cond = compile(filter, rec->schema);
    if (!cond) return std::unexpected(cond.error());
    std::string sql = "DELETE FROM " + rows_table(id_);
    if (!cond->sql.empty()) sql += " WHERE " + cond->sql;
    // RETURNING yields the id of each deleted row, which is needed because the lists table has
    // none of the columns the filter tests.
    auto st = (*db)->prepare(sql + " RETURNING rid");
    if (!st) return std::unexpected(st.error());
    if (!cond->sql.empty())
      if (auto b = st->bind(1, std::string_view(cond->parameter)); !b) return b;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      gone.push_back(st->column_int(0));
    }
    // Nothing changed, so the version stays as it is and the index remains current.
    if (gone.empty()) return {};
    if (has_lists(rec->schema)) {
      auto del = (*db)->prepare("DELETE FROM " + lists_table(id_) + " WHERE rid = ?");
      if (!del) return std::unexpected(del.error());
      for (std::int64_t rid : gone) {
        if (auto b = del->bind(1, rid); !b) return b;
        if (auto d = del->run(); !d) return d;
        del->reset();
      }
    }
    return bump_version(**db, id_);
  });
  if (!r) return std::unexpected(r.error());
  if (gone.empty()) return std::size_t{0};

  auto index = impl.existing_index(id_);
  if (index) {
    std::unique_lock lock(index->mu);
    if (index->version == before && index->flat) {
      // Starts with every position kept and clears those of the deleted rows; ids without a
      // position are skipped.
      std::vector<bool> keep(index->positions(), true);
      for (std::int64_t rid : gone)
        if (auto p = index->position_of(rid)) keep[*p] = false;
      index->compact(keep);
      index->version = before + 1;
    }
  }
  return gone.size();
}

namespace {

// Reads the indexed column of every row, as of the transaction's snapshot.
Status rebuild(sqlite::Database& db, const TableRecord& rec, std::size_t column, TableIndex& index) {
  const std::size_t dim = static_cast<std::size_t>(rec.schema.fields[column].type.list_size);
  const std::size_t row_bytes = dim * sizeof(float);
  auto count = db.prepare(fmt::format("SELECT count(*) FROM {} WHERE l{} IS NOT NULL", lists_table(rec.id), column));
  if (!count) return std::unexpected(count.error());
  auto counted = count->step();
  if (!counted) return std::unexpected(counted.error());
  // Counting first lets both vectors be reserved at their final size. Malformed blobs are counted
  // too, which can only make the reservation a little larger.
  auto rows = static_cast<std::size_t>(count->column_int(0));

  auto flat = std::make_unique<faiss::IndexFlatL2>(static_cast<FaissId>(dim));
  std::vector<std::int64_t> rids;
  flat->codes.reserve(rows * row_bytes);
  rids.reserve(rows);
  // ORDER BY rid is what makes rids ascending, as position_of() and select_rows() require.
  auto st = db.prepare(
      fmt::format("SELECT rid, l{} FROM {} WHERE l{} IS NOT NULL ORDER BY rid", column, lists_table(rec.id), column));
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto blob = st->column_blob(1);
    if (blob.size() != row_bytes) continue;  // not a vector of this width: never a hit
    const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data());
    flat->codes.insert(flat->codes.end(), p, p + row_bytes);
    rids.push_back(st->column_int(0));
  }
  flat->ntotal = static_cast<FaissId>(rids.size());
  index.flat = std::move(flat);
  index.rids = std::move(rids);
  index.dim = dim;
  index.column = column;
  index.version = rec.version;
  // The old bitmaps number positions of the replaced index and would select the wrong vectors.
  index.selections.clear();
  return {};
}

// Merges two ascending id lists in one pass instead of searching for each id. For index ids {2, 5,
// 9} and matching rows {2, 3, 9}, positions 0 and 2 are set and the count is 2; row 3 matches but
// has no vector. The condition must not be the "all" filter, whose SQL is empty.
Status select_rows(sqlite::Database& db, std::int64_t table_id, const Condition& cond, TableIndex& index,
                   TableIndex::Selection& out) {
  auto st = db.prepare(fmt::format("SELECT rid FROM {} WHERE {} ORDER BY rid", rows_table(table_id), cond.sql));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, std::string_view(cond.parameter)); !b) return b;
  out.condition = cond;
  out.bits.assign((index.positions() + 7) / 8, 0);
  out.count = 0;
  std::size_t pos = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::int64_t rid = st->column_int(0);
    while (pos < index.rids.size() && index.rids[pos] < rid) ++pos;
    if (pos < index.rids.size() && index.rids[pos] == rid) {
      TableIndex::set_bit(out.bits, pos);
      ++out.count;
    }
  }
  return {};
}

}  // namespace

// Validates the request, ranks candidates under the index lock, then reads the hit rows after
// releasing it. Problems with the column, query width or filter are reported as Stage::build,
// database and faiss failures as Stage::execute. The request is checked even when limit is 0,
// which otherwise gives an empty batch with the full schema.
std::expected<RecordBatch, SearchError> VectorTable::search(std::span<const float> query, std::string_view column,
                                                            std::string_view filter, std::size_t limit) const {
  using Stage = SearchError::Stage;
  auto failure = [](Stage stage, std::string text) { return std::unexpected(SearchError{stage, std::move(text)}); };
  auto& impl = db_->impl();
  auto db = impl.lease();
  if (!db) return failure(Stage::execute, db.error());
  // Stays open until the rows are read, so a write committed in between cannot change or remove
  // the hits. A plain BEGIN in SQLite fixes the snapshot at the first read, which is the record
  // below.
  ReadTransaction txn(**db);
  if (auto b = txn.begin(); !b) return failure(Stage::execute, b.error());
  auto rec = existing_record(**db, id_, name_);
  if (!rec) return failure(Stage::execute, rec.error());
  const Schema& schema = rec->schema;

  auto col = schema.index_of(column);
  if (!col) return failure(Stage::build, fmt::format("No column named {}", column));
  if (!is_list(schema.fields[*col]))
    return failure(Stage::build, fmt::format("Column {} is not a fixed-size list of floats", column));
  auto dim = static_cast<std::size_t>(schema.fields[*col].type.list_size);
  if (query.size() != dim)
    return failure(Stage::build,
                   fmt::format("The query vector has {} values, the column {} holds {}", query.size(), column, dim));
  auto cond = compile(filter, schema);
  if (!cond) return failure(Stage::build, cond.error());

  // Row id and distance, nearest first; the result keeps this order. faiss reports squared L2
  // distances, so the vectors (0, 0) and (3, 4) are 25 apart, not 5.
  std::vector<std::pair<std::int64_t, float>> hits;
  if (limit > 0) {
    auto index = impl.index_of(id_);
    // Must be called with the index lock held, shared or exclusive, because it reads the vectors
    // and rids. It stores row ids rather than positions, since positions may shift once the lock
    // is released.
    auto run = [&](const TableIndex& idx, const TableIndex::Selection* sel) -> Status {
      std::size_t n = idx.positions();
      std::size_t candidates = sel ? sel->count : n;
      if (n == 0 || candidates == 0) return {};
      std::optional<faiss::IDSelectorBitmap> bitmap;
      faiss::SearchParameters params;
      if (sel && sel->count < n) {
        bitmap.emplace(n, sel->bits.data());
        params.sel = &*bitmap;
      }
      // Asking for no more than the candidates avoids empty result slots: limit 10 with 3 matching
      // rows gives k = 3.
      auto k = static_cast<FaissId>(std::min(limit, candidates));
      std::vector<float> d(static_cast<std::size_t>(k));
      std::vector<FaissId> labels(static_cast<std::size_t>(k));
      try {
        idx.flat->search(1, query.data(), k, d.data(), labels.data(), &params);
      } catch (const faiss::FaissException& e) {
        return fail_text(e.what());
      }
      // faiss marks an unfilled slot with label -1, which must not be used as a position.
      for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] >= 0) hits.emplace_back(idx.rids[static_cast<std::size_t>(labels[i])], d[i]);
      return {};
    };
    std::string key = condition_key(*cond);
    bool everything = cond->filter.kind == Filter::Kind::all;
    bool done = false;
    {
      // The fast path: when the index is current and the selection cached, nothing is modified, so
      // several searches can run side by side.
      std::shared_lock lock(index->mu);
      if (index->version == rec->version && index->flat && index->column == *col) {
        auto it = index->selections.find(key);
        if (everything || it != index->selections.end()) {
          if (auto s = run(*index, everything ? nullptr : &it->second); !s) return failure(Stage::execute, s.error());
          done = true;
        }
      }
    }
    if (!done) {
      std::unique_lock lock(index->mu);
      // Tested again because another thread may have rebuilt or patched the index between the two
      // locks.
      if (index->version != rec->version || !index->flat || index->column != *col) {
        if (auto s = rebuild(**db, *rec, *col, *index); !s) {
          index->version = -1;
          return failure(Stage::execute, s.error());
        }
      }
      const TableIndex::Selection* sel = nullptr;
      if (!everything) {
        auto it = index->selections.find(key);
        if (it == index->selections.end()) {
          TableIndex::Selection fresh;
          if (auto s = select_rows(**db, id_, *cond, *index, fresh); !s) return failure(Stage::execute, s.error());
          // Cached only after select_rows() succeeded, so an error cannot leave a half-filled
          // selection for later searches.
          it = index->selections.emplace(key, std::move(fresh)).first;
        }
        sel = &it->second;
      }
      if (auto s = run(*index, sel); !s) return failure(Stage::execute, s.error());
    }
  }

  // The hit rows, whole, from the same snapshot the index reflects.
  Schema out_schema = schema;
  // The distance comes last, after every column of the table, which is why columns.back() receives
  // it below.
  out_schema.fields.push_back(Field{std::string(kDistanceColumn), DataType::float32(), true});
  std::vector<Array> columns;
  for (const Field& f : out_schema.fields) columns.push_back(empty_array(f));
  std::string scalar_cols, list_cols;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    std::string& c = is_list(schema.fields[i]) ? list_cols : scalar_cols;
    c += fmt::format("{}{}{}", c.empty() ? "" : ", ", is_list(schema.fields[i]) ? "l" : "c", i);
  }
  std::optional<sqlite::Statement> row_st, list_st;
  if (!hits.empty()) {
    // Without scalar columns the id itself is selected, so the step still tells whether the row
    // exists.
    auto a = (*db)->prepare("SELECT " + (scalar_cols.empty() ? std::string("rid") : scalar_cols) + " FROM " +
                            rows_table(id_) + " WHERE rid = ?");
    if (!a) return failure(Stage::execute, a.error());
    row_st.emplace(std::move(*a));
    if (!list_cols.empty()) {
      auto b = (*db)->prepare("SELECT " + list_cols + " FROM " + lists_table(id_) + " WHERE rid = ?");
      if (!b) return failure(Stage::execute, b.error());
      list_st.emplace(std::move(*b));
    }
  }
  for (const auto& [rid, distance] : hits) {
    if (auto b = row_st->bind(1, rid); !b) return failure(Stage::execute, b.error());
    auto found = row_st->step();
    if (!found) return failure(Stage::execute, found.error());
    if (!*found) {
      row_st->reset();
      continue;
    }
    bool lists_found = true;
    if (list_st) {
      if (auto b = list_st->bind(1, rid); !b) return failure(Stage::execute, b.error());
      auto l = list_st->step();
      if (!l) return failure(Stage::execute, l.error());
      lists_found = *l;
    }
    // A hit adds one cell to every column or to none; a partial row would leave the arrays with
    // different lengths.
    if (lists_found) {
      // Result columns count from 0, unlike parameters, and each statement has its own counter
      // because its columns are a subset of the schema in schema order.
      int p = 0, q = 0;
      for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (is_list(schema.fields[i])) read_cell(*list_st, q++, schema.fields[i], columns[i]);
        else read_cell(*row_st, p++, schema.fields[i], columns[i]);
      }
      columns.back().floats.push_back(distance);
    }
    // Both statements are reset before the next id is bound and before the transaction ends.
    row_st->reset();
    if (list_st) list_st->reset();
  }
  if (auto c = txn.commit(); !c) return failure(Stage::execute, c.error());
  return RecordBatch{std::move(out_schema), std::move(columns)};
}

// Looks the index up without creating one, so measuring a table that was never searched gives 0
// and leaves no entry behind.
std::size_t VectorTable::index_bytes() const {
  auto index = db_->impl().existing_index(id_);
  if (!index) return 0;
  std::shared_lock lock(index->mu);
  return index->bytes();
}

}  // namespace orbitane::kb
