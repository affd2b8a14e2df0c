/*
 * Builds repeatable test rows and reads tables back without the store's project filter. Vectors
 * come from vec by seed, gather in the parallel lists of Rows and enter the store through add.
 * all_rows goes straight to the connection instead, so a test can check what the file holds,
 * whichever project owns it.
 */
#pragma once
// Vectors, rows and counts for the vector store tests.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kb/vector_store.hpp"

namespace orbitane::test {

// A vector of `width` values determined by `seed`.
inline std::vector<float> vec(int seed, std::size_t width) {
  std::vector<float> v(width);
  for (std::size_t k = 0; k < width; ++k) v[k] = static_cast<float>(std::sin(seed * 12.9898 + k * 78.233) * 0.5);
  return v;
}

// Left without a square root, as the distances a search returns are too. The loop runs over a, so
// b must be at least as long.
inline float squared_l2(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
  return static_cast<float>(s);
}

// Parallel lists for add_documents.
struct Rows {
  std::vector<std::string> ids, texts, metadata;
  std::vector<std::vector<float>> vectors;
  void add(const std::string& id, std::vector<float> v, std::string meta = "{}") {
    ids.push_back(id);
    texts.push_back("text of " + id);
    metadata.push_back(std::move(meta));
    vectors.push_back(std::move(v));
  }
};

inline Rows rows(const std::string& prefix, int from, int count, std::size_t width) {
  Rows r;
  for (int i = from; i < from + count; ++i) r.add(prefix + std::to_string(i), vec(i, width));
  return r;
}

inline Status add(kb::VectorStore& store, const std::string& project, const Rows& r, std::size_t width) {
  return store.add_documents(project, r.ids, r.texts, r.metadata, r.vectors, width);
}

// Every row of the named table, whatever its project, as a search batch.
inline kb::RecordBatch all_rows(const kb::VectorConnection& db, const std::string& table = "knowledge_base",
                                const std::string& column = "vector") {
  auto t = db->open_table(table);
  EXPECT_TRUE(t) << t.error();
  auto schema = t->schema();
  auto at = schema->index_of(column);
  // The query must have the column's own width, or the search is refused.
  std::vector<float> zero(static_cast<std::size_t>(schema->fields[*at].type.list_size), 0.0f);
  // The filter "true" lets all rows through, and half the largest size_t is a limit no table
  // reaches.
  auto b = t->search(zero, column, "true", std::numeric_limits<std::size_t>::max() / 2);
  EXPECT_TRUE(b) << (b ? "" : b.error().text);
  return b ? *b : kb::RecordBatch{};
}

inline std::size_t count_rows(const kb::VectorConnection& db) { return all_rows(db).num_rows(); }

}  // namespace orbitane::test
