#pragma once
// The vector store: the process-wide registry of the projects' vector databases, one connection
// per project id, and the operations on a project's one vector table (five columns: id,
// project_id, text, metadata, vector). Created once at start-up inside KnowledgeBaseState and
// shared by the knowledge-base commands, the gateway and the package unpacker.
//
// Every method is blocking (SQLite and the in-memory index): call it from the blocking pool. All
// are safe to call from several threads at once. The registry lock is held only for one lookup,
// insertion or removal, never across database work, so operations on different projects and on
// the same project run in parallel once they hold their connection.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kb/record_batch.hpp"
#include "kb/vector_db.hpp"

namespace orbitane::kb {

// A project's open vector database. Copies share it; a copy stays usable after the registration
// it came from was replaced or released, and the database closes with the last copy.
using VectorConnection = std::shared_ptr<VectorDatabase>;

// One search hit: the row's text and its squared L2 distance to the query, nearest first.
struct SearchHit {
  std::string text;
  float distance = 0;
};

// One hit of the id search: the row's id (a chunk or node id) and its distance.
struct IdHit {
  std::string id;
  float distance = 0;
};

// The project table: id, project_id, text (UTF-8, not null), metadata (UTF-8, nullable), vector
// (fixed-size list of `width` 32-bit floats whose item field "item" is nullable; not null).
Schema project_table_schema(std::int32_t width);

// The search filter of a project: "project_id = '{id}'" with the id's quotes doubled.
std::string project_filter(std::string_view project_id);

class VectorStore {
 public:
  VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // The name of the table in every project's database: "knowledge_base".
  const std::string& table_name() const { return table_name_; }

  // Connects the vector database in `folder` (created with its parents when missing) and registers
  // it under the id, replacing and releasing an earlier registration. Error: "Failed to connect to
  // the SQLite vector database at {folder}: {cause}"; nothing is registered then.
  Status init_project(std::string project_id, std::string folder);

  // A copy of the project's connection. Error: "Knowledge base not initialized for project: {id}".
  Result<VectorConnection> get_connection(std::string_view project_id) const;

  // Makes sure the project's table exists with the five columns and this vector width: a missing
  // table is created empty; a table with other than five columns, or whose fifth column is a list
  // of another size, is dropped (a warning line says why) and created empty; any other table is
  // kept with its rows. Calls for one project run one after the other. Errors: get_connection's,
  // the database's text (listing, schema, drop), "Failed to open table: {}", "Failed to create
  // table: {}".
  Status create_table_if_not_exists(std::string_view project_id, std::size_t width);

  // Whether a connection is registered for the id in this run of the process.
  bool has_connection(std::string_view project_id) const;

  // Removes the id's registration (writing a line when there was one). Operations that hold a
  // copy of the connection finish on it.
  void release_connection(std::string_view project_id);

  // Appends rows in one batch: row i is (ids[i], project_id, texts[i], metadata[i], vectors[i]).
  // All rows or none are written. Errors: get_connection's, "Failed to open table: {}", "Failed to
  // create vector array: {}" (a vector that is not `width` long), the schema read's text, "Failed
  // to create RecordBatch: {}" (unequal list lengths, a width other than the table's, a table of
  // another shape), "Failed to add documents: {}".
  Status add_documents(std::string_view project_id, std::span<const std::string> ids,
                       std::span<const std::string> texts, std::span<const std::string> metadata,
                       std::span<const std::vector<float>> vectors, std::size_t width);

  // Deletes the project table's rows that match `filter` (see kb/vector_filter.hpp: "true",
  // "col = '…'", "col LIKE '…'"). Errors: get_connection's, "Failed to open table: {}", "Delete
  // failed: {}" (also for a filter that is not understood).
  Status delete_documents(std::string_view project_id, std::string_view filter);

  // The texts of the rows nearest to `query` among the project's rows (project_filter), at most
  // top_k, nearest first. Errors: get_connection's, "Failed to open table: {}", the database's
  // text for a query it cannot use (a vector of another width), "Search failed: {}", "Text column
  // missing", "Distance column missing".
  Result<std::vector<SearchHit>> vector_search(std::span<const float> query, std::string_view project_id,
                                               std::size_t top_k) const;

  // The same search answering the rows' ids. Errors as vector_search, with "ID column missing",
  // "Distance column missing" and "Project ID column missing" for the columns.
  Result<std::vector<IdHit>> vector_search_ids(std::string_view project_id, std::span<const float> query,
                                               std::size_t limit) const;

 private:
  std::shared_ptr<std::mutex> table_lock(std::string_view project_id);

  std::string table_name_ = "knowledge_base";
  mutable std::mutex connections_mu_;
  std::map<std::string, VectorConnection, std::less<>> connections_;
  std::mutex table_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> table_locks_;
};

}  // namespace orbitane::kb
