#include "kb/embedding_model.hpp"

namespace orbitane::kb {

std::expected<EmbeddingModel, LoadError> EmbeddingModel::from_bytes(const ModelBytes& files,
                                                                     const EncoderOptions& options) {
  // A tokenizer file that is not a JSON object is a damaged file; one of a kind this reader does
  // not implement is not.
  auto parsed = parse_json(files.tokenizer);
  if (!parsed) return std::unexpected(LoadError{"tokenizer.json: " + parsed.error(), true});
  if (!parsed->is_object()) return std::unexpected(LoadError{"tokenizer.json: not a JSON object", true});
  // The model's own table size, when its configuration names one, bounds the tokenizer's ids.
  std::optional<std::uint64_t> table;
  if (auto config = parse_json(files.config); config && config->is_object()) {
    auto it = config->find("vocab_size");
    if (it != config->end() && it->is_number_unsigned()) table = it->get<std::uint64_t>();
  }
  auto tokenizer = Tokenizer::from_parsed(*parsed, files.tokenizer_config, table);
  if (!tokenizer) return std::unexpected(LoadError{tokenizer.error()});
  auto encoder = Encoder::from_bytes(files.onnx, options);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  EmbeddingModel model(std::move(*tokenizer), std::move(*encoder));
  model.dimension_ = model.encoder_.declared_width();
  if (model.dimension_ == 0) {
    // The graph leaves its width open: one run on the empty text tells it.
    auto probe = model.embed("");
    if (!probe) return std::unexpected(LoadError{probe.error()});
    if (probe->empty()) return std::unexpected(LoadError{"the model gives no output values"});
    model.dimension_ = probe->size();
  }
  return model;
}

Result<std::vector<float>> EmbeddingModel::embed(std::string_view text) {
  return encoder_.encode(tokenizer_.encode(text));
}

Result<std::vector<std::vector<float>>> EmbeddingModel::embed_tokens(std::span<const Encoding* const> batch) {
  return encoder_.encode_batch(batch, tokenizer_.pad_id());
}

}  // namespace orbitane::kb
