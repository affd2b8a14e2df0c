#pragma once
// The files of a model folder, as the local model folder and the hub cache hold them.
#include <filesystem>
#include <optional>
#include <string>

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

// Reads model_file and the four tokenizer and configuration files of dir; what cannot be read is
// left empty.
ModelBytes read_model_files(const std::filesystem::path& dir, const std::filesystem::path& model_file);


}  // namespace orbitane::kb
