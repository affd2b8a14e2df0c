#pragma once
// The files of a model folder, as the local model folder and the hub cache hold them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace orbitane::kb {

// Complete contents of a model's files; an optional file that is missing or unreadable is empty.
struct ModelBytes {
  std::string onnx;
  std::string tokenizer;           // tokenizer.json
  std::string config;              // config.json
  std::string special_tokens_map;  // special_tokens_map.json
  std::string tokenizer_config;    // tokenizer_config.json
};

// The first of "model.onnx", "model_optimized.onnx", "model_quantized.onnx" that exists in dir
// (any kind of file-system entry counts), or none.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& dir);

// Whether a file-system entry of any kind (a dangling link included) is at path.
bool entry_exists(const std::filesystem::path& path);

// The largest tokenizer.json read: the reader holds it parsed in memory at many times its size.
inline constexpr std::uint64_t kDefaultMaxTokenizerBytes = 32ull << 20;

// Reads model_file and the four tokenizer and configuration files of dir; what cannot be read is
// left empty. Error: a tokenizer.json larger than max_tokenizer_bytes, refused before it is read.
Result<ModelBytes> read_model_files(const std::filesystem::path& dir, const std::filesystem::path& model_file,
                                    std::uint64_t max_tokenizer_bytes = kDefaultMaxTokenizerBytes);


}  // namespace orbitane::kb
