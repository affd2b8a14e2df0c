#pragma once
// The tiny BERT-shaped ONNX model and tokenizer of make_tiny_model.py, for tests and benchmarks.
#include <filesystem>
#include <string>

namespace orbitane::test {

struct TinyModelOptions {
  int hidden = 32;
  int layers = 2;
  int heads = 4;
  int intermediate = 64;
  bool token_type_ids = true;  // false: the model declares no token_type_ids input
  bool pooled = false;         // true: a [batch, hidden] "sentence_embedding" output
};

// The folder holding model.onnx, tokenizer.json, config.json, special_tokens_map.json,
// tokenizer_config.json and reference.json for these options. Made once per option set and script
// version under the system temporary folder (safe when several test processes ask at once); treat
// it as read-only. Throws std::runtime_error when the model cannot be made.
std::filesystem::path tiny_model(const TinyModelOptions& options = {});

// The whole content of a file (throws when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace orbitane::test
