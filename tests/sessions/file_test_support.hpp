#pragma once
// Whole-file helpers of the session tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orbitane::test {

// Writes `text` to `p`, making its folders.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace orbitane::test
