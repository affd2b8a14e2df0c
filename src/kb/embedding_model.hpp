#pragma once
// A loaded text-embedding model: its tokenizer and its encoder, made from the bytes of the model's
// files. Turns texts into unit-length vectors, one at a time or in padded batches.
#include <cstddef>
#include <span>
#include <string>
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
  // not implemented, a model ONNX Runtime cannot load or run), marked damaged when the files
  // themselves do not parse or load.
  static std::expected<EmbeddingModel, LoadError> from_bytes(const ModelBytes& files, const EncoderOptions& options = {});

  // The width of the vectors this model makes: the declared output width, or that of a probe run.
  std::size_t dimension() const { return dimension_; }

  // Tokens of one text. Thread-safe (const).
  Encoding tokenize(std::string_view text) const { return tokenizer_.encode(text); }

  // Not to be called from two threads at once; an empty vector means the model gave no values.
  Result<std::vector<float>> embed(std::string_view text);

  // One run over several tokenized texts (see Encoder::encode_batch). Same threading rule.
  Result<std::vector<std::vector<float>>> embed_tokens(std::span<const Encoding* const> batch);

 private:
  EmbeddingModel(Tokenizer t, Encoder e) : tokenizer_(std::move(t)), encoder_(std::move(e)) {}
  Tokenizer tokenizer_;
  Encoder encoder_;
  std::size_t dimension_ = 0;
};

}  // namespace orbitane::kb
