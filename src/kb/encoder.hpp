#pragma once
// A sentence encoder on ONNX Runtime: one inference session per model, created once. Feeds the
// model's declared inputs among int64 `input_ids`, `attention_mask` and `token_type_ids`, and
// turns its output into one unit-length vector: the first (CLS) position of `last_hidden_state`
// [1, S, H], or an already pooled [1, H] output.
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kb/tokenizer.hpp"

namespace orbitane::kb {

class Encoder {
 public:
  // Creates the session on the CPU execution provider from the bytes of an ONNX file. Errors:
  // empty or unreadable model, an input other than the three above, a missing `input_ids`, a
  // non-int64 input or a non-float output.
  static Result<Encoder> from_bytes(std::string_view onnx_bytes);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Runs the model on one tokenized text. An empty vector means the model gave no values.
  // Not to be called from two threads at once on the same encoder.
  Result<std::vector<float>> encode(const Encoding& tokens);

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitane::kb
