#include "kb/model_files.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

std::string read_all(const fs::path& path) {
  // stdio rather than streams: a read error (a folder, an I/O failure) must give empty content,
  // where a stream buffer may throw.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return {};
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  if (std::ferror(f.get())) return {};
  return data;
}

}  // namespace

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<fs::path> find_model_file(const fs::path& dir) {
  static constexpr std::array<std::string_view, 3> kNames = {"model.onnx", "model_optimized.onnx",
                                                             "model_quantized.onnx"};
  for (auto name : kNames) {
    fs::path p = dir / name;
    if (entry_exists(p)) return p;
  }
  return std::nullopt;
}

ModelBytes read_model_files(const fs::path& dir, const fs::path& model_file) {
  ModelBytes b;
  b.onnx = read_all(model_file);
  b.tokenizer = read_all(dir / "tokenizer.json");
  b.config = read_all(dir / "config.json");
  b.special_tokens_map = read_all(dir / "special_tokens_map.json");
  b.tokenizer_config = read_all(dir / "tokenizer_config.json");
  return b;
}

}  // namespace orbitane::kb
