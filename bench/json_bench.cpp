/*
 * Measures how fast single floats are turned into text, with the float formatter and, for
 * reference, with a JSON value's dump of the same number widened to double. Both format the same
 * samples one by one and report items per second; the first also reports the average text length.
 */
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json.hpp"

namespace {

// The fixed seed gives each benchmark the same 1,024 values.
std::vector<float> sample_floats() {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.f, 0.05f);
  std::vector<float> v(1024);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_FormatF32(benchmark::State& st) {
  auto v = sample_floats();
  std::size_t bytes = 0;
  for (auto _ : st) {
    for (float x : v) {
      auto s = orbitane::format_f32(x);
      bytes += s.size();
      benchmark::DoNotOptimize(s);
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(v.size()));
  st.counters["bytes_per_float"] = static_cast<double>(bytes) / (st.iterations() * v.size());
}
BENCHMARK(BM_FormatF32);

// Reference: the JSON writer's own double formatting of the same values.
void BM_JsonDumpDoubleReference(benchmark::State& st) {
  auto v = sample_floats();
  for (auto _ : st) {
    for (float x : v) {
      auto s = orbitane::Json(static_cast<double>(x)).dump();
      benchmark::DoNotOptimize(s);
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_JsonDumpDoubleReference);

}  // namespace
