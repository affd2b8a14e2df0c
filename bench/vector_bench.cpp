// The vector store against raw faiss: nearest-neighbour search over 100,000 rows of 512 floats,
// top 10, through the whole vector_search call (project filter) and the table search with the
// filter "true", against a raw faiss IndexFlatL2 search on the same vectors in the same run; the
// append rate of batches of 10,000 rows; the index's memory against the raw float data.
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>

#include "kb/vector_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace orbitane;
using clock_type = std::chrono::steady_clock;
constexpr std::size_t kDim = 512;
constexpr std::size_t kRows = 100'000;
constexpr std::size_t kBatch = 10'000;

std::vector<float> random_vectors(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n * kDim);
  for (float& x : v) x = dist(rng);
  return v;
}

struct Batch {
  std::vector<std::string> ids, texts, metadata;
  std::vector<std::vector<float>> vectors;
};

Batch make_batch(const std::vector<float>& data, std::size_t first, std::size_t count) {
  Batch b;
  for (std::size_t i = first; i < first + count; ++i) {
    b.ids.push_back("chunk-" + std::to_string(i));
    b.texts.push_back("the text of chunk " + std::to_string(i) + ", about as long as a short sentence");
    b.metadata.push_back(R"({"source":"/home/user/docs/file.txt"})");
    b.vectors.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i * kDim),
                           data.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim));
  }
  return b;
}

// One table of 100,000 rows of project "p" (and, in a second table file, the same vectors split
// between two projects), made once for all benchmarks.
struct Fixture {
  test::TempDir tmp;
  kb::VectorStore store;
  std::vector<float> data = random_vectors(kRows, 1);
  faiss::IndexFlatL2 raw{static_cast<faiss::Index::idx_t>(kDim)};
  double append_rows_per_s = 0;

  Fixture() {
    raw.add(static_cast<faiss::Index::idx_t>(kRows), data.data());
    for (const char* p : {"p", "half", "other"}) {
      std::string folder = (tmp / (std::string(p) == "p" ? "one" : "two")).string();
      if (!store.init_project(p, folder)) throw std::runtime_error("init");
      if (!store.create_table_if_not_exists(p, kDim)) throw std::runtime_error("table");
    }
    double seconds = 0;
    for (std::size_t first = 0; first < kRows; first += kBatch) {
      Batch b = make_batch(data, first, kBatch);
      auto t0 = clock_type::now();
      if (!store.add_documents("p", b.ids, b.texts, b.metadata, b.vectors, kDim)) throw std::runtime_error("add");
      seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
      const char* split = first % (2 * kBatch) == 0 ? "half" : "other";
      if (!store.add_documents(split, b.ids, b.texts, b.metadata, b.vectors, kDim)) throw std::runtime_error("add");
    }
    append_rows_per_s = static_cast<double>(kRows) / seconds;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// All four searches in one loop, on the same queries, so load from elsewhere hits them alike.
void BM_SearchAgainstRawFaiss(benchmark::State& st) {
  Fixture& f = fixture();
  auto queries = random_vectors(64, 2);
  auto table = (*(*f.store.get_connection("p"))->open_table("knowledge_base"));
  std::vector<float> d(10);
  std::vector<faiss::Index::idx_t> labels(10);
  // Warm: the first search of each builds the index and the filter's rows.
  (void)f.store.vector_search({queries.data(), kDim}, "p", 10);
  (void)f.store.vector_search({queries.data(), kDim}, "half", 10);
  (void)table.search({queries.data(), kDim}, "vector", "true", 10);
  clock_type::duration project{}, everything{}, half{}, bare{};
  std::size_t q = 0;
  for (auto _ : st) {
    std::span<const float> query(queries.data() + (q++ % 64) * kDim, kDim);
    auto t0 = clock_type::now();
    auto a = f.store.vector_search(query, "p", 10);
    auto t1 = clock_type::now();
    auto b = table.search(query, "vector", "true", 10);
    auto t2 = clock_type::now();
    auto c = f.store.vector_search(query, "half", 10);
    auto t3 = clock_type::now();
    f.raw.search(1, query.data(), 10, d.data(), labels.data());
    auto t4 = clock_type::now();
    if (!a || a->size() != 10 || !b || b->num_rows() != 10 || !c || c->size() != 10) st.SkipWithError("search failed");
    project += t1 - t0;
    everything += t2 - t1;
    half += t3 - t2;
    bare += t4 - t3;
  }
  double n = static_cast<double>(st.iterations());
  auto ms = [&](clock_type::duration x) { return std::chrono::duration<double, std::milli>(x).count() / n; };
  st.counters["project_filter_ms"] = ms(project);
  st.counters["true_filter_ms"] = ms(everything);
  st.counters["half_matching_filter_ms"] = ms(half);
  st.counters["raw_faiss_ms"] = ms(bare);
  st.counters["project_ratio"] = ms(project) / ms(bare);
  st.counters["true_ratio"] = ms(everything) / ms(bare);
  st.counters["half_ratio"] = ms(half) / ms(bare);
  double raw_bytes = static_cast<double>(kRows * kDim * sizeof(float));
  st.counters["index_memory_ratio"] = static_cast<double>(table.index_bytes()) / raw_bytes;
  st.counters["append_rows_per_s"] = f.append_rows_per_s;
}
BENCHMARK(BM_SearchAgainstRawFaiss)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Appends of 10,000 rows to a table that grows, each timed on its own (the index is live, so its
// upkeep is included).
void BM_Append10000Rows(benchmark::State& st) {
  Fixture& f = fixture();
  auto extra = random_vectors(kBatch, 3);
  Batch b = make_batch(extra, 0, kBatch);
  for (auto _ : st) {
    if (!f.store.add_documents("p", b.ids, b.texts, b.metadata, b.vectors, kDim)) st.SkipWithError("add failed");
  }
  st.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(st.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Append10000Rows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
