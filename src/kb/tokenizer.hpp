#pragma once
// Reader of a model's `tokenizer.json` for BERT-style WordPiece models. Every setting (normalizer
// switches, pre-tokenizer, vocabulary, continuation prefix, unknown token, word cap, special-token
// template, truncation) is taken from the file; a kind this reader does not implement is refused
// with an error naming it, never approximated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::kb {

// The tokens of one text: vocabulary ids and their segment (token type) ids, the same length.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
};

class Tokenizer {
 public:
  // Parses `tokenizer.json`. `tokenizer_config_json` (may be empty) supplies the maximum length when
  // the tokenizer file sets no truncation. Every id of the file must lie in 0 .. vocabulary_size - 1:
  // the model's own table size when given (config.json's "vocab_size"), else the vocabulary's
  // entries plus the added tokens beyond them. Errors name the unsupported or malformed part.
  static Result<Tokenizer> from_json(std::string_view tokenizer_json, std::string_view tokenizer_config_json = {},
                                     std::optional<std::uint64_t> vocabulary_size = {});
  // The same from the parsed file.
  static Result<Tokenizer> from_parsed(const Json& tokenizer_json, std::string_view tokenizer_config_json = {},
                                       std::optional<std::uint64_t> vocabulary_size = {});

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Tokenizes one text (invalid UTF-8 is read as U+FFFD) into ids with the special tokens of the
  // template, truncated to max_length() tokens in all. With truncation on the right the text is
  // read only as far as those tokens reach. Thread-safe (const).
  Encoding encode(std::string_view text) const;

  // The most tokens encode() returns, special tokens included.
  std::size_t max_length() const;

  // How many ids there are: every id encode() gives is below it.
  std::uint64_t vocabulary_size() const;

  // The id that pads a batch: the file's padding id, else "[PAD]", else 0.
  std::int64_t pad_id() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitane::kb
