#include "kb/model_files.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

std::string read_all(const fs::path& path, std::uint64_t max = UINT64_MAX) {
  // stdio rather than streams: a read error (a folder, an I/O failure) must give empty content,
  // where a stream buffer may throw.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return {};
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  // A file that grows after its size was taken is still read no further than `max` (+1, so that
  // a longer one does not parse as a complete shorter one).
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    data.append(buf, n);
    if (data.size() > max) return {};
  }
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

Result<ModelBytes> read_model_files(const fs::path& dir, const fs::path& model_file, std::uint64_t max_tokenizer_bytes) {
  ModelBytes b;
  const fs::path tokenizer = dir / "tokenizer.json";
  std::error_code ec;
  const auto size = fs::file_size(tokenizer, ec);
  if (!ec && size > max_tokenizer_bytes) {
    return fail("tokenizer.json: the file has {} bytes, more than the {} a tokenizer may have", size, max_tokenizer_bytes);
  }
  b.onnx = read_all(model_file);
  b.tokenizer = read_all(tokenizer, max_tokenizer_bytes);
  b.config = read_all(dir / "config.json");
  b.special_tokens_map = read_all(dir / "special_tokens_map.json");
  b.tokenizer_config = read_all(dir / "tokenizer_config.json");
  return b;
}

}  // namespace orbitane::kb
