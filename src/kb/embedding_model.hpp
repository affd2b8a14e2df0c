#pragma once
// A loaded text-embedding model: its tokenizer and its encoder, made from the bytes of the model's
// files. Turns one text into one unit-length vector.
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kb/encoder.hpp"
#include "kb/model_files.hpp"
#include "kb/tokenizer.hpp"

namespace orbitane::kb {

class EmbeddingModel {
 public:
  // Errors: the tokenizer's or the encoder's text (an empty model file, a tokenizer kind that is
  // not implemented, a model ONNX Runtime cannot load).
  static Result<EmbeddingModel> from_bytes(const ModelBytes& files);

  // Not to be called from two threads at once; an empty vector means the model gave no values.
  Result<std::vector<float>> embed(std::string_view text);

 private:
  EmbeddingModel(Tokenizer t, Encoder e) : tokenizer_(std::move(t)), encoder_(std::move(e)) {}
  Tokenizer tokenizer_;
  Encoder encoder_;
};

}  // namespace orbitane::kb
