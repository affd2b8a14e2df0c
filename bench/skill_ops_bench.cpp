// The native skill ops against the system's own tools in the same run: list_tree over 20,000
// files against find -printf (type, size, time and path of each entry), and decompress of a
// 200 MB zip against bsdtar -xf, and the application catalogue of 600 desktop entries against
// grep -ril over the same folder. Each iteration unpacks into a fresh folder; removing it is not
// timed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/zip_writer.hpp"
#include "desktop/skill_ops.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using orbitane::Json;
using orbitane::desktop::SkillOpEnv;

constexpr int kDirs = 20, kFilesPerDir = 1000;  // 20,000 files
constexpr int kZipFiles = 200;                  // of 1 MiB each

orbitane::test::TempDir& scratch() {
  static orbitane::test::TempDir dir;
  return dir;
}

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = scratch() / "tree";
    for (int d = 0; d < kDirs; ++d) {
      fs::path dir = r / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) std::ofstream(dir / ("file_" + std::to_string(f) + ".txt")) << f;
    }
    return r;
  }();
  return root;
}

// Text-like bytes that deflate about as well as documents do.
std::string document(std::mt19937& rng, std::size_t size) {
  static const char* words[] = {"report ", "budget ", "quarter ", "项目 ", "总结 ", "meeting ", "2024 ", "\n"};
  std::string s;
  s.reserve(size);
  std::uniform_int_distribution<int> pick(0, 7), digit(0, 9);
  while (s.size() < size) {
    s += words[pick(rng)];
    s += static_cast<char>('0' + digit(rng));
  }
  s.resize(size);
  return s;
}

const fs::path& big_zip() {
  static const fs::path zip = [] {
    fs::path z = scratch() / "big.zip";
    auto w = orbitane::zip::Writer::create(z);
    std::mt19937 rng(7);
    for (int i = 0; i < kZipFiles; ++i) {
      (void)w->add_bytes("docs/part" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".txt",
                         document(rng, 1 << 20), 0644, 1'700'000'000);
    }
    (void)w->commit();
    return z;
  }();
  return zip;
}

SkillOpEnv env() {
  SkillOpEnv e;
  e.places = orbitane::desktop::SkillOpPlaces::from_environment();
  return e;
}

void BM_ListTree(benchmark::State& st) {
  (void)tree();  // made before the timing starts
  const Json args = {{"path", tree().string()}, {"maxDepth", 3}, {"cap", 100'000}, {"hidden", true}};
  auto e = env();
  for (auto _ : st) {
    auto r = orbitane::desktop::desktop_skill_op(e, "list_tree", args);
    if (!r || (*r)["count"] != kDirs * kFilesPerDir + kDirs) st.SkipWithError("list_tree failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * (kDirs * kFilesPerDir + kDirs));
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintfReference(benchmark::State& st) {
  const std::string command = "find '" + tree().string() + "' -mindepth 1 -maxdepth 3 -printf '%y %s %T@ %p\\n' >/dev/null";
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) st.SkipWithError("find failed");
  }
  st.SetItemsProcessed(st.iterations() * (kDirs * kFilesPerDir + kDirs));
}
BENCHMARK(BM_FindPrintfReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecompressZip(benchmark::State& st) {
  const fs::path out = scratch() / "out-op";
  (void)big_zip();  // made before the timing starts
  auto e = env();
  for (auto _ : st) {
    auto r = orbitane::desktop::desktop_skill_op(e, "decompress", {{"archivePath", big_zip().string()}, {"outputDir", out.string()}});
    if (!r || (*r)["fileCount"] != kZipFiles) st.SkipWithError("decompress failed");
    st.PauseTiming();
    fs::remove_all(out);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * kZipFiles * (std::int64_t{1} << 20));
}
BENCHMARK(BM_DecompressZip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BsdtarReference(benchmark::State& st) {
  const fs::path out = scratch() / "out-bsdtar";
  (void)big_zip();
  const std::string command = "bsdtar -xf '" + big_zip().string() + "' -C '" + out.string() + "'";
  for (auto _ : st) {
    fs::create_directories(out);
    if (std::system(command.c_str()) != 0) st.SkipWithError("bsdtar failed (apt install libarchive-tools)");
    st.PauseTiming();
    fs::remove_all(out);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * kZipFiles * (std::int64_t{1} << 20));
}
BENCHMARK(BM_BsdtarReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder of the caller's own (ORBITANE_BENCH_LIST_TREE) listed one level deep as fs.list_dir
// asks for it: the in-process side of the web benchmark of fs.list_dir, which starts this program.
const bool kListTreeOf = [] {
  const char* dir = std::getenv("ORBITANE_BENCH_LIST_TREE");
  if (!dir || !*dir) return false;
  benchmark::RegisterBenchmark("BM_ListTreeOf", [path = std::string(dir)](benchmark::State& st) {
    const Json args = {{"path", path}, {"maxDepth", 1}, {"cap", 100'000}};
    auto e = env();
    for (auto _ : st) {
      auto r = orbitane::desktop::desktop_skill_op(e, "list_tree", args);
      if (!r) st.SkipWithError("list_tree failed");
      benchmark::DoNotOptimize(r);
    }
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  return true;
}();

constexpr int kAppEntries = 600;

// 600 desktop entries with names, translations, generic names and keywords.
const fs::path& app_folder() {
  static const fs::path dir = [] {
    fs::path d = scratch() / "applications";
    fs::create_directories(d);
    for (int i = 0; i < kAppEntries; ++i) {
      std::ofstream(d / ("org.example.App" + std::to_string(i) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Application " << i << "\nName[zh_CN]=应用 " << i
          << "\nName[de]=Anwendung " << i << "\nGenericName=Tool " << i % 17 << "\nKeywords=tool;app" << i
          << ";\nExec=/usr/bin/app" << i << " %U\nIcon=app" << i << "\nMimeType=text/plain;\n";
    }
    return d;
  }();
  return dir;
}

void BM_AppCatalogue(benchmark::State& st) {
  SkillOpEnv e = env();
  e.places.application_dirs = {app_folder()};
  for (auto _ : st) {
    auto r = orbitane::desktop::desktop_skill_op(e, "app_catalogue", Json());
    if (!r || (*r)["count"] != kAppEntries) st.SkipWithError("app_catalogue failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * kAppEntries);
}
BENCHMARK(BM_AppCatalogue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same folder searched for one word with grep: reads every file once, parses nothing.
void BM_GrepCatalogueReference(benchmark::State& st) {
  const std::string command = "grep -ril 'application' '" + app_folder().string() + "' >/dev/null";
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) st.SkipWithError("grep failed");
  }
  st.SetItemsProcessed(st.iterations() * kAppEntries);
}
BENCHMARK(BM_GrepCatalogueReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
