#pragma once
// A desktop, a temporary folder, an icon cache and a data root of the test's own, the knowledge
// base state as the application makes it, and small file helpers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kb/state.hpp"
#include "kite/packages.hpp"
#include "kite/places.hpp"
#include "platform/sim/gpu.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::kite::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a command prints on standard output, whole.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class KiteTest : public ::testing::Test {
 protected:
  KiteTest() {
    fs::create_directories(desktop());
    fs::create_directories(temp());
    kb_.embedding_manager = std::make_shared<kb::EmbeddingManager>(kb::EmbeddingManagerOptions{.gpu = std::make_shared<platform::SimGpuProbe>(false)});
  }
  fs::path desktop() const { return root_ / "Desktop"; }
  fs::path temp() const { return root_ / "tmp"; }
  fs::path data_root() const { return root_ / "data"; }
  Places places() const { return Places{desktop(), temp(), root_ / "icons"}; }

  // The folders "orbitane_unpack_…" made in the temporary folder.
  std::vector<fs::path> unpack_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp())) {
      if (e.path().filename().string().starts_with("orbitane_unpack_")) out.push_back(e.path());
    }
    return out;
  }

  // unpack_kite_app as the given window calls it, into the test's data root by default.
  Result<std::string> unpack_package(const fs::path& p, const Caller& caller = Caller::application(),
                                     std::optional<std::string> root = std::nullopt, bool default_root = false) {
    if (!root && !default_root) root = data_root().string();
    return unpack_kite_package(places(), settings_, unpacked_, kb_, caller, p.string(), root);
  }

  orbitane::test::TempDir root_;
  kb::KnowledgeBaseState kb_;
  PackageSettings settings_;
  UnpackFolders unpacked_;  // goes before the folders of root_
};

}  // namespace orbitane::kite::test
