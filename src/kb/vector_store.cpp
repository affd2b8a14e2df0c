/*
 * Keeps one vector database connection per project and runs the project's table work through it:
 * creating the table, adding, deleting and searching rows. Each operation looks up the connection
 * first, so init_project must have succeeded for that project before. It then opens the table by
 * name and passes failures on as text that names the failed step. Adding and searching need an
 * existing table, which create_table_if_not_exists provides. The connection map and the map of
 * per-project table locks are each guarded by a mutex of their own.
 */
#include "kb/vector_store.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "kb/vector_filter.hpp"

namespace orbitane::kb {
namespace {

constexpr std::string_view kTag = "[VectorStore]";

// A missing column and one of another type both give nullptr, so callers report one error for
// either case.
const Array* text_column(const RecordBatch& b, std::string_view name) {
  const Array* a = b.column(name);
  return a && a->type.kind == TypeKind::utf8 ? a : nullptr;
}

// Both are views; the callers here pass string literals, which outlive the search.
struct Column {
  std::string_view name;
  std::string_view missing;  // the error when a result lacks it
};

// The project search, answering (value of `key`, distance) per hit, nearest first. The result
// must hold `key`, then the distance, then `also` (checked, not read) when given.
Result<std::vector<std::pair<std::string, float>>> search_pairs(const VectorStore& store, std::string_view project_id,
                                                                std::span<const float> query, std::size_t limit,
                                                                Column key, std::optional<Column> also = {}) {
  // This shared handle keeps the database open for the whole search, even if the project's
  // connection is released or replaced meanwhile.
  auto conn = store.get_connection(project_id);
  if (!conn) return std::unexpected(conn.error());
  auto table = (*conn)->open_table(store.table_name());
  if (!table) return fail("Failed to open table: {}", table.error());
  auto batch = table->search(query, "vector", project_filter(project_id), limit);
  if (!batch) {
    // Build errors go out unchanged because they describe the caller's query or filter; only
    // failures while running get the "Search failed" prefix.
    if (batch.error().stage == SearchError::Stage::build) return fail_text(batch.error().text);
    return fail("Search failed: {}", batch.error().text);
  }
  // The columns are checked before any row is read, so a result of the wrong shape is an error
  // even when it has no rows.
  const Array* keys = text_column(*batch, key.name);
  if (!keys) return fail_text(std::string(key.missing));
  const Array* distances = batch->column(kDistanceColumn);
  if (!distances || distances->type.kind != TypeKind::float32) return fail("Distance column missing");
  if (also && !text_column(*batch, also->name)) return fail_text(std::string(also->missing));
  std::vector<std::pair<std::string, float>> out;
  for (std::size_t row = 0; row < batch->num_rows(); ++row) out.emplace_back(keys->text[row], distances->floats[row]);
  return out;
}

}  // namespace

// The order matters: add_documents pushes its arrays in this order, and create_table_if_not_exists
// expects five fields with the vector at index 4. Change all three together.
Schema project_table_schema(std::int32_t width) {
  return Schema{{
      {"id", DataType::utf8(), false},
      {"project_id", DataType::utf8(), false},
      {"text", DataType::utf8(), false},
      {"metadata", DataType::utf8(), true},
      {"vector", DataType::float_list(width), false},
  }};
}

// Quoting through filter_literal keeps a quote in the id from ending the literal: the id p'1 gives
// project_id = 'p''1', which parses back to p'1.
std::string project_filter(std::string_view project_id) { return "project_id = " + filter_literal(project_id); }

VectorStore::VectorStore() = default;

// Connects before touching the map, so a failed call leaves the project's earlier connection in
// place; a successful one replaces it.
Status VectorStore::init_project(std::string project_id, std::string folder) {
  auto db = VectorDatabase::connect(folder);
  if (!db) return fail("Failed to connect to {} at {}: {}", kVectorDatabaseName, folder, db.error());
  VectorConnection old;
  {
    std::lock_guard lock(connections_mu_);
    // A new project gets an empty slot here, which leaves `old` null.
    auto& slot = connections_[std::move(project_id)];
    old = std::move(slot);
    slot = std::move(*db);
  }
  return {};  // `old` is released here, outside the lock
}

// Answers a copy of the shared handle, taken under the lock, so a later release_connection cannot
// close the database while the caller still uses it.
Result<VectorConnection> VectorStore::get_connection(std::string_view project_id) const {
  {
    std::lock_guard lock(connections_mu_);
    auto it = connections_.find(project_id);
    if (it != connections_.end()) return it->second;
  }
  return fail("Knowledge base not initialized for project: {}", project_id);
}

// The answer can be outdated as soon as the lock is gone; code that needs the connection should
// call get_connection and handle its error.
bool VectorStore::has_connection(std::string_view project_id) const {
  std::lock_guard lock(connections_mu_);
  return connections_.find(project_id) != connections_.end();
}

void VectorStore::release_connection(std::string_view project_id) {
  // Declared before the lock guard so that it is destroyed after it: if this was the last handle,
  // the database closes with the mutex already free. Users that still hold a handle keep it open.
  VectorConnection released;
  std::lock_guard lock(connections_mu_);
  auto it = connections_.find(project_id);
  if (it == connections_.end()) return;
  released = std::move(it->second);
  connections_.erase(it);
  log::outf("{} Released the vector database connection of project {}", kTag, project_id);
}

// Finds or creates the project's mutex. table_locks_mu_ is held only for the lookup, so waiting
// for one project's turn does not hold up the others, and the shared pointer keeps the mutex alive
// for its holder.
std::shared_ptr<std::mutex> VectorStore::table_lock(std::string_view project_id) {
  std::lock_guard lock(table_locks_mu_);
  auto it = table_locks_.find(project_id);
  if (it == table_locks_.end()) it = table_locks_.emplace(std::string(project_id), std::make_shared<std::mutex>()).first;
  return it->second;
}

// Leaves a table of the right shape alone, and otherwise drops it with all its rows and creates an
// empty one. With a table of 384-wide vectors and a width of 768, for example, the old rows are
// gone and the documents must be added again.
Status VectorStore::create_table_if_not_exists(std::string_view project_id, std::size_t width) {
  auto conn = get_connection(project_id);
  if (!conn) return std::unexpected(conn.error());
  // Checked before the cast, which would otherwise change a width beyond the int32 range without
  // notice.
  if (width > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return fail("Failed to create table: the vector width {} is too large", width);
  auto list_size = static_cast<std::int32_t>(width);
  // Two calls for one project must not act on each other's half-done work (one dropping the
  // table the other just created), so they take turns.
  auto turn = table_lock(project_id);
  std::lock_guard lock(*turn);

  auto names = (*conn)->table_names();
  if (!names) return std::unexpected(names.error());
  bool exists = std::find(names->begin(), names->end(), table_name_) != names->end();
  if (exists) {
    auto table = (*conn)->open_table(table_name_);
    if (!table) return fail("Failed to open table: {}", table.error());
    auto schema = table->schema();
    if (!schema) return std::unexpected(schema.error());
    const auto& fields = schema->fields;
    bool drop = false;
    // The count is tested first because the next branch reads fields[4].
    if (fields.size() != 5) {
      log::outf("{} ⚠️ Schema mismatch: expected 5 columns, found {} (project {}); dropping the table", kTag,
                fields.size(), project_id);
      drop = true;
    } else if (fields[4].type.kind == TypeKind::fixed_size_list && fields[4].type.list_size != list_size) {
      log::outf("{} ⚠️ Vector dimension mismatch: table {}d, model {}d (project {}); dropping the table", kTag,
                fields[4].type.list_size, list_size, project_id);
      drop = true;
    }
    if (!drop) return {};
    if (auto d = (*conn)->drop_table(table_name_); !d) return d;
  }
  if (auto c = (*conn)->create_table(table_name_, project_table_schema(list_size)); !c)
    return fail("Failed to create table: {}", c.error());
  return {};
}

// The spans run in parallel: entry i of each describes row i, and the number of ids sets how often
// the project id is repeated. Everything is checked and built before table->add, so an error on
// the way writes nothing.
Status VectorStore::add_documents(std::string_view project_id, std::span<const std::string> ids,
                                  std::span<const std::string> texts, std::span<const std::string> metadata,
                                  std::span<const std::vector<float>> vectors, std::size_t width) {
  auto conn = get_connection(project_id);
  if (!conn) return std::unexpected(conn.error());
  auto table = (*conn)->open_table(table_name_);
  if (!table) return fail("Failed to open table: {}", table.error());

  std::vector<Array> columns;
  columns.push_back(Array::utf8({ids.begin(), ids.end()}));
  // The project id goes into every row because project_filter selects on it when searching.
  columns.push_back(Array::utf8(std::vector<std::string>(ids.size(), std::string(project_id))));
  columns.push_back(Array::utf8({texts.begin(), texts.end()}));
  columns.push_back(Array::utf8({metadata.begin(), metadata.end()}));

  if (width > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return fail("Failed to create vector array: the width {} is too large", width);
  // The vectors are laid end to end, so vector i starts at i * width. With a width of 3, vectors
  // of 2 and 4 values would also total 6, which is why the sum alone proves nothing.
  std::vector<float> values;
  values.reserve(vectors.size() * width);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // Each vector on its own must be one list: two of wrong widths that add up would otherwise
    // be cut into two lists of mixed halves.
    if (vectors[i].size() != width)
      return fail("Failed to create vector array: vector {} has {} values, the width is {}", i, vectors[i].size(),
                  width);
    values.insert(values.end(), vectors[i].begin(), vectors[i].end());
  }
  auto list = Array::fixed_size_list(std::move(values), static_cast<std::int32_t>(width));
  if (!list) return fail("Failed to create vector array: {}", list.error());
  columns.push_back(std::move(*list));

  // The schema is read from the table itself, since add() refuses a batch whose schema differs
  // from the table's.
  auto schema = table->schema();
  if (!schema) return std::unexpected(schema.error());
  auto batch = RecordBatch::make(std::move(*schema), std::move(columns));
  if (!batch) return fail("Failed to create RecordBatch: {}", batch.error());
  if (auto a = table->add(*batch); !a) return fail("Failed to add documents: {}", a.error());
  return {};
}

// `project_id` only picks the connection; the filter is applied as given, without project_filter
// being added. The number of deleted rows is dropped, so a filter that matches nothing still
// succeeds.
Status VectorStore::delete_documents(std::string_view project_id, std::string_view filter) {
  auto conn = get_connection(project_id);
  if (!conn) return std::unexpected(conn.error());
  auto table = (*conn)->open_table(table_name_);
  if (!table) return fail("Failed to open table: {}", table.error());
  if (auto d = table->delete_rows(filter); !d) return fail("Delete failed: {}", d.error());
  return {};
}

// Hits come nearest first, at most `top_k` of them; the texts are moved out of the local pairs,
// not copied.
Result<std::vector<SearchHit>> VectorStore::vector_search(std::span<const float> query, std::string_view project_id,
                                                          std::size_t top_k) const {
  auto pairs = search_pairs(*this, project_id, query, top_k, {"text", "Text column missing"});
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<SearchHit> hits;
  for (auto& [text, distance] : *pairs) hits.push_back({std::move(text), distance});
  return hits;
}

Result<std::vector<IdHit>> VectorStore::vector_search_ids(std::string_view project_id, std::span<const float> query,
                                                          std::size_t limit) const {
  // The project id column only has to be present as text; its values are not read, as the filter
  // has already limited the rows to this project.
  auto pairs = search_pairs(*this, project_id, query, limit, {"id", "ID column missing"},
                            Column{"project_id", "Project ID column missing"});
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<IdHit> hits;
  for (auto& [id, distance] : *pairs) hits.push_back({std::move(id), distance});
  return hits;
}

}  // namespace orbitane::kb
