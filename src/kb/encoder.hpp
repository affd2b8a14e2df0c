#pragma once
// A sentence encoder on ONNX Runtime: one inference session per model, created once. Feeds the
// model's declared inputs among int64 `input_ids`, `attention_mask` and `token_type_ids`, and
// turns its output into one unit-length vector per text: the first (CLS) position of
// `last_hidden_state` [B, S, H], or an already pooled [B, H] output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kb/tokenizer.hpp"

namespace orbitane::kb {

// Why a model could not be made. `damaged_files` is true when the files themselves are bad (not
// parseable, not a loadable ONNX graph), as opposed to a model of a kind this program cannot run.
struct LoadError {
  std::string text;
  bool damaged_files = false;
};

struct EncoderOptions {
  int intra_op_threads = 1;  // threads of one inference; at least 1
};

class Encoder {
 public:
  // Creates the session on the CPU execution provider, graph optimisations on, one inter-op
  // thread, workers that sleep rather than spin between runs. Errors: empty or unreadable model (damaged), an input other than the three above, a
  // missing `input_ids`, a non-int64 input or a non-float output.
  static std::expected<Encoder, LoadError> from_bytes(std::string_view onnx_bytes, const EncoderOptions& options = {});

  // Whether inference runs on a GPU. Only ONNX Runtime's CPU execution provider is registered,
  // so never.
  static bool runs_on_gpu() { return false; }

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // The output width the model declares, or 0 when its shape leaves it open.
  std::size_t declared_width() const;

  // Runs the model on one tokenized text. An empty vector means the model gave no values.
  // Not to be called from two threads at once on the same encoder.
  Result<std::vector<float>> encode(const Encoding& tokens);

  // Runs the model once on several tokenized texts, padded with `pad_id` to the longest of them
  // and masked, so each vector equals what encode() gives for that text alone (up to rounding).
  // Same threading rule as encode().
  Result<std::vector<std::vector<float>>> encode_batch(std::span<const Encoding* const> batch, std::int64_t pad_id);

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitane::kb
