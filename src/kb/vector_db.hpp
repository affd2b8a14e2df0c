#pragma once
// The embedded vector database of the knowledge base: one SQLite file in a folder, holding named
// tables of typed columns (a schema record per table). Rows live in SQLite: an append is one
// transaction (all of its rows or none survive a crash), WAL lets readers work beside a writer,
// and several connections and processes may share the file. Nearest-neighbour search runs on an
// in-memory faiss flat L2 index of a table's vector column, kept per connected database, updated
// in place by this connection's own writes and rebuilt when the table's version shows that
// another connection or process changed it.
//
// Connections are shared handles: every user holds a std::shared_ptr<VectorDatabase>, and the
// database closes when the last one goes. All methods are safe to call from several threads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kb/record_batch.hpp"

namespace orbitane::kb {

// How the database names itself in error texts, and its file inside the folder.
inline constexpr std::string_view kVectorDatabaseName = "the SQLite vector database";
inline constexpr std::string_view kVectorFileName = "vectors.db";

// The column the search adds to the table's own: the squared L2 distance to the query.
inline constexpr std::string_view kDistanceColumn = "_distance";

class VectorTable;

class VectorDatabase : public std::enable_shared_from_this<VectorDatabase> {
 public:
  struct Impl;

  // Opens the database file in `folder`, creating the folder (with its parents) and the file when
  // missing. Errors: the file system's or SQLite's text.
  static Result<std::shared_ptr<VectorDatabase>> connect(const std::filesystem::path& folder);

  explicit VectorDatabase(std::unique_ptr<Impl> impl);
  ~VectorDatabase();
  VectorDatabase(const VectorDatabase&) = delete;
  VectorDatabase& operator=(const VectorDatabase&) = delete;

  const std::filesystem::path& file() const;

  // Names of the tables, in creation order.
  Result<std::vector<std::string>> table_names();
  // A handle on the named table. Error: "Table '{name}' was not found", or SQLite's text.
  Result<VectorTable> open_table(std::string_view name);
  // Removes the table and its rows. Error: "Table '{name}' was not found", or SQLite's text.
  Status drop_table(std::string_view name);
  // Creates an empty table. Errors: "Table '{name}' already exists", a schema without fields or
  // with two fields of one name, or SQLite's text.
  Status create_table(std::string_view name, const Schema& schema);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Why a search failed: while it was being set up (a query vector or filter the table cannot use),
// or while it ran.
struct SearchError {
  enum class Stage { build, execute };
  Stage stage = Stage::execute;
  std::string text;
};

// An opened table. Cheap to copy; it stays usable after the connection's registration is gone,
// and fails with "Table '{name}' was not found" once the table itself was dropped.
class VectorTable {
 public:
  VectorTable(std::shared_ptr<VectorDatabase> db, std::int64_t id, std::string name);

  const std::string& name() const { return name_; }

  // The table's schema, read from the database.
  Result<Schema> schema() const;

  // Appends every row of the batch in one transaction. Fails, writing nothing, when the batch's
  // schema is not the table's. Errors: that mismatch, or SQLite's text.
  Status add(const RecordBatch& batch);

  // Deletes the rows that match the filter (kb/vector_filter.hpp); answers how many went. A filter
  // that does not parse or names no column of the table fails before anything is deleted.
  Result<std::size_t> delete_rows(std::string_view filter);

  // The rows nearest to `query` in the fixed-size list column `column`, by squared L2 distance,
  // among the rows that match `filter`: the filter is applied before ranking, so rows that fail
  // it never count toward `limit`. One batch with every column of the table plus the float
  // column "_distance", nearest first, at most `limit` rows. Build errors: a query whose length
  // is not the column's list size, a column that is not such a list, a filter that does not parse
  // or names no column. Execute errors: SQLite's or faiss's text.
  std::expected<RecordBatch, SearchError> search(std::span<const float> query, std::string_view column,
                                                 std::string_view filter, std::size_t limit) const;

  // Bytes the in-memory index of this table holds (vectors, row ids, filter bitmaps); 0 before
  // the first search.
  std::size_t index_bytes() const;

 private:
  std::shared_ptr<VectorDatabase> db_;
  std::int64_t id_;
  std::string name_;
};

}  // namespace orbitane::kb
