/*
 * Runs a text-embedding network through ONNX Runtime on the CPU. Loading checks the graph's inputs
 * and output once and records how to feed them, so each later run only fills buffers in that
 * recorded order. A run pads the token lists to a common length, takes one vector per text from
 * the output and scales it to unit length. Runtime exceptions are turned into error results at
 * both stages, and a load error also tells whether the bytes themselves are damaged.
 */
#include "kb/encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include <onnxruntime_cxx_api.h>

namespace orbitane::kb {
namespace {

// The runtime writes a device id and an event store under the user's cache folder as soon as its
// environment is made, unless this variable is set then. Set before main, while the process still
// has one thread (setenv is not safe beside other threads' getenv).
[[maybe_unused]] const bool runtime_telemetry_off = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

// One runtime environment for the process. Never destroyed, so no session can outlive it at exit.
Ort::Env& ort_env() {
  // Initialization of a local static runs once even when several threads arrive together, so the
  // first session made creates the environment and later ones share it.
  static Ort::Env* env = [] {
    auto* e = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "orbitane");
    e->DisableTelemetryEvents();
    return e;
  }();
  return *env;
}

// Which of the three buffers of encode_batch a model input receives.
enum class Feed { ids, mask, type_ids };

// Divides by the Euclidean length: 3, 4 has the square sum 25 and becomes 0.6, 0.8. A vector of
// zeros has no direction and is left as it is, which avoids dividing by zero. The sum is kept in
// double to limit rounding over long vectors.
void l2_normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  auto inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= inv;
}

// Errors in which ONNX Runtime says the bytes are not a usable model at all.
bool is_damage(OrtErrorCode code) {
  // The answer ends up in LoadError's damaged flag, on which the manager deletes a downloaded
  // model folder. Adding a code here therefore widens what gets deleted.
  return code == ORT_INVALID_PROTOBUF || code == ORT_INVALID_GRAPH || code == ORT_NO_MODEL;
}

}  // namespace

// input_names, input_ptrs and feeds run parallel, in the order the model lists its inputs. The
// pointers refer into input_names, so that vector must not change once they are taken.
struct Encoder::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::string> input_names;
  std::vector<const char*> input_ptrs;
  std::vector<Feed> feeds;
  std::string output_name;
  std::size_t declared_width = 0;
};

// These members are defined here because destroying the unique_ptr needs the complete Impl. A
// moved-from Encoder holds no Impl and may only be assigned to or destroyed.
Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

std::size_t Encoder::declared_width() const { return impl_->declared_width; }

std::expected<Encoder, LoadError> Encoder::from_bytes(std::string_view onnx_bytes, const EncoderOptions& options) {
  // Not damaged by default: a well-formed model with an unsupported shape would be the same after
  // another download.
  auto refuse = [](std::string text, bool damaged = false) {
    return std::unexpected(LoadError{std::move(text), damaged});
  };
  if (onnx_bytes.empty()) return refuse("the model file is empty", true);
  auto impl = std::make_unique<Impl>();
  try {
    Ort::SessionOptions so;
    // At least 1, because the runtime reads 0 as leave to choose the thread count itself.
    so.SetIntraOpNumThreads(std::max(1, options.intra_op_threads));
    so.SetInterOpNumThreads(1);
    so.SetExecutionMode(ORT_SEQUENTIAL);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Waiting workers sleep instead of spinning: on a desktop shared with other busy programs a
    // spinning pool of one thread per core loses several times what it gains on an idle one.
    so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    impl->session = Ort::Session(ort_env(), onnx_bytes.data(), onnx_bytes.size(), so);
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_ids = false;
    for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      // The runtime returns an owning pointer that frees the name at the end of this statement, so
      // the text is copied into a string.
      std::string name = impl->session.GetInputNameAllocated(i, alloc).get();
      Feed feed;
      if (name == "input_ids") {
        feed = Feed::ids;
        has_ids = true;
      } else if (name == "attention_mask") {
        feed = Feed::mask;
      } else if (name == "token_type_ids") {
        feed = Feed::type_ids;
      } else {
        // An unknown input is refused at load, since encode_batch would have nothing to feed it
        // and every run would fail.
        return refuse("unsupported model input: " + name);
      }
      Ort::TypeInfo type = impl->session.GetInputTypeInfo(i);  // owns what the view below reads
      if (type.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
        return refuse("model input " + name + " is not int64");
      impl->input_names.push_back(std::move(name));
      impl->feeds.push_back(feed);
    }
    if (!has_ids) return refuse("the model has no input_ids input");
    // Done after the loop on purpose: growing the vector moves its strings, and a short string
    // keeps its characters inside itself, so earlier pointers would dangle.
    for (const auto& n : impl->input_names) impl->input_ptrs.push_back(n.c_str());

    std::size_t outputs = impl->session.GetOutputCount();
    if (outputs == 0) return refuse("the model has no output");
    // Falls back to the first output when none is called last_hidden_state.
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < outputs; ++i) {
      if (std::string(impl->session.GetOutputNameAllocated(i, alloc).get()) == "last_hidden_state") chosen = i;
    }
    impl->output_name = impl->session.GetOutputNameAllocated(chosen, alloc).get();
    Ort::TypeInfo out_type = impl->session.GetOutputTypeInfo(chosen);
    auto out_info = out_type.GetTensorTypeAndShapeInfo();
    if (out_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return refuse("model output " + impl->output_name + " is not float");
    auto dims = out_info.GetShape();
    // The width is the last dimension: a shape of -1, -1, 1024 declares 1024. An open last
    // dimension is not positive and leaves 0, on which EmbeddingModel measures the width with a
    // probe run.
    if ((dims.size() == 2 || dims.size() == 3) && dims.back() > 0)
      impl->declared_width = static_cast<std::size_t>(dims.back());
  } catch (const Ort::Exception& e) {
    return refuse(e.what(), is_damage(e.GetOrtErrorCode()));
  }
  return Encoder(std::move(impl));
}

Result<std::vector<float>> Encoder::encode(const Encoding& tokens) {
  const Encoding* one[] = {&tokens};
  // A single text fills its whole row, so the padding id of 0 is never seen by the model.
  auto out = encode_batch(one, 0);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->front());
}

Result<std::vector<std::vector<float>>> Encoder::encode_batch(std::span<const Encoding* const> batch,
                                                              std::int64_t pad_id) {
  Impl& m = *impl_;
  // Starts as one empty vector per text. The early returns below hand it back like this when the
  // output has too few rows or no values, and the manager reports that as no embedding generated.
  std::vector<std::vector<float>> result(batch.size());
  if (batch.empty()) return result;
  std::size_t seq = 0;
  for (const Encoding* e : batch) seq = std::max(seq, e->ids.size());
  const std::size_t rows = batch.size();
  // Row-major buffers prefilled with padding. Token lists 5, 6 and 7, 8, 9 with padding id 1 give
  // seq 3, ids 5 6 1 7 8 9 and mask 1 1 0 1 1 1; the zero tells the model to ignore the padded
  // place.
  std::vector<std::int64_t> ids(rows * seq, pad_id), mask(rows * seq, 0), types(rows * seq, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const Encoding& e = *batch[r];
    std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * seq));
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * seq), e.ids.size(), 1);
    std::copy(e.type_ids.begin(), e.type_ids.end(), types.begin() + static_cast<std::ptrdiff_t>(r * seq));
  }
  std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(seq)};
  try {
    std::vector<Ort::Value> inputs;
    inputs.reserve(m.feeds.size());
    for (Feed f : m.feeds) {
      auto& src = f == Feed::ids ? ids : f == Feed::mask ? mask : types;
      // The tensor wraps the buffer without copying, so ids, mask and types must stay alive and
      // unresized until Run returns.
      inputs.push_back(
          Ort::Value::CreateTensor<std::int64_t>(m.memory, src.data(), src.size(), shape.data(), shape.size()));
    }
    const char* out_name = m.output_name.c_str();
    auto outputs = m.session.Run(Ort::RunOptions{nullptr}, m.input_ptrs.data(), inputs.data(), inputs.size(),
                                 &out_name, 1);
    auto dims = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    const float* data = outputs[0].GetTensorData<float>();
    std::size_t width, row_stride;
    if (dims.size() == 3) {
      if (dims[0] < static_cast<std::int64_t>(rows) || dims[1] == 0 || dims[2] == 0) return result;
      width = static_cast<std::size_t>(dims[2]);  // CLS pooling: position 0 of each text
      // Steps over all positions of one text. An output of 2 by 3 by 4 has a stride of 12, so the
      // second text's vector is values 12 to 15.
      row_stride = static_cast<std::size_t>(dims[1]) * width;
    } else if (dims.size() == 2) {
      if (dims[0] < static_cast<std::int64_t>(rows) || dims[1] == 0) return result;
      width = static_cast<std::size_t>(dims[1]);
      row_stride = width;
    } else {
      return fail("unexpected output rank {} of {}", dims.size(), m.output_name);
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = data + r * row_stride;
      // Copied out because the output tensor is released when this function returns.
      result[r].assign(row, row + width);
      l2_normalize(result[r]);
    }
    return result;
  } catch (const Ort::Exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace orbitane::kb
