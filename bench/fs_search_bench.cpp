// fs_search over a tree of 100,000 files, against find(1) walking the same tree for the same name
// test in the same run. Both see every entry (the pattern matches nothing, so the 200 cap never
// ends a walk early); the figure to compare is entries per second.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "sessions/fs_search.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kTop = 100, kMid = 10, kFiles = 100;  // 100,000 files in 1,100 folders
constexpr std::int64_t kEntries = kTop * kMid * kFiles + kTop * kMid + kTop + 1;

const fs::path& tree() {
  static orbitane::test::TempDir dir;
  static const fs::path root = [] {
    fs::path r = dir / "tree";
    for (int t = 0; t < kTop; ++t) {
      for (int m = 0; m < kMid; ++m) {
        fs::path d = r / ("Dir" + std::to_string(t)) / ("sub" + std::to_string(m));
        fs::create_directories(d);
        for (int f = 0; f < kFiles; ++f) std::ofstream(d / ("Report_" + std::to_string(f) + ".txt"));
      }
    }
    return r;
  }();
  return root;
}

void BM_FsSearch(benchmark::State& st) {
  const std::string root = tree().string();
  const auto pieces = orbitane::sessions::pattern_pieces("no-such-name");
  for (auto _ : st) {
    auto hits = orbitane::sessions::search_tree(root, pieces, 10);
    benchmark::DoNotOptimize(hits);
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_FsSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: find with the same case-insensitive substring test, its output discarded.
void BM_FindReference(benchmark::State& st) {
  const std::string command = "find '" + tree().string() + "' -maxdepth 10 -iname '*no-such-name*' >/dev/null";
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) st.SkipWithError("find failed");
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_FindReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
