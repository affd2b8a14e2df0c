#include "kb/embedding_model.hpp"

namespace orbitane::kb {

Result<EmbeddingModel> EmbeddingModel::from_bytes(const ModelBytes& files) {
  auto tokenizer = Tokenizer::from_json(files.tokenizer, files.tokenizer_config);
  if (!tokenizer) return fail_text(tokenizer.error());
  auto encoder = Encoder::from_bytes(files.onnx);
  if (!encoder) return fail_text(encoder.error());
  return EmbeddingModel(std::move(*tokenizer), std::move(*encoder));
}

Result<std::vector<float>> EmbeddingModel::embed(std::string_view text) {
  return encoder_.encode(tokenizer_.encode(text));
}

}  // namespace orbitane::kb
