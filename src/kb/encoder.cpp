#include "kb/encoder.hpp"

#include <array>
#include <cmath>
#include <string>

#include <onnxruntime_cxx_api.h>

namespace orbitane::kb {
namespace {

// One runtime environment for the process. Never destroyed, so no session can outlive it at exit.
Ort::Env& ort_env() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "orbitane");
  return *env;
}

enum class Feed { ids, mask, type_ids };

void l2_normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum <= 0) return;
  auto inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= inv;
}

}  // namespace

struct Encoder::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::string> input_names;
  std::vector<const char*> input_ptrs;
  std::vector<Feed> feeds;
  std::string output_name;
  std::vector<std::int64_t> mask;  // reused between calls: all ones, no padding for one text
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::from_bytes(std::string_view onnx_bytes) {
  if (onnx_bytes.empty()) return fail("the model file is empty");
  auto impl = std::make_unique<Impl>();
  try {
    Ort::SessionOptions options;
    impl->session = Ort::Session(ort_env(), onnx_bytes.data(), onnx_bytes.size(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_ids = false;
    for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i) {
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
        return fail("unsupported model input: {}", name);
      }
      Ort::TypeInfo type = impl->session.GetInputTypeInfo(i);  // owns what the view below reads
      if (type.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
        return fail("model input {} is not int64", name);
      impl->input_names.push_back(std::move(name));
      impl->feeds.push_back(feed);
    }
    if (!has_ids) return fail("the model has no input_ids input");
    for (const auto& n : impl->input_names) impl->input_ptrs.push_back(n.c_str());

    std::size_t outputs = impl->session.GetOutputCount();
    if (outputs == 0) return fail("the model has no output");
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < outputs; ++i) {
      if (std::string(impl->session.GetOutputNameAllocated(i, alloc).get()) == "last_hidden_state") chosen = i;
    }
    impl->output_name = impl->session.GetOutputNameAllocated(chosen, alloc).get();
    Ort::TypeInfo out_type = impl->session.GetOutputTypeInfo(chosen);
    if (out_type.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return fail("model output {} is not float", impl->output_name);
  } catch (const Ort::Exception& e) {
    return fail("{}", e.what());
  }
  return Encoder(std::move(impl));
}

Result<std::vector<float>> Encoder::encode(const Encoding& tokens) {
  Impl& m = *impl_;
  auto n = static_cast<std::int64_t>(tokens.ids.size());
  std::array<std::int64_t, 2> shape{1, n};
  if (m.mask.size() != tokens.ids.size()) m.mask.assign(tokens.ids.size(), 1);
  try {
    std::vector<Ort::Value> inputs;
    inputs.reserve(m.feeds.size());
    for (Feed f : m.feeds) {
      const auto& src = f == Feed::ids ? tokens.ids : f == Feed::mask ? m.mask : tokens.type_ids;
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(
          m.memory, const_cast<std::int64_t*>(src.data()), src.size(), shape.data(), shape.size()));
    }
    const char* out_name = m.output_name.c_str();
    auto outputs = m.session.Run(Ort::RunOptions{nullptr}, m.input_ptrs.data(), inputs.data(), inputs.size(),
                                 &out_name, 1);
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    auto dims = info.GetShape();
    const float* data = outputs[0].GetTensorData<float>();
    std::size_t width;
    if (dims.size() == 3) {
      if (dims[0] == 0 || dims[1] == 0) return std::vector<float>{};
      width = static_cast<std::size_t>(dims[2]);  // CLS pooling: position 0 of the first text
    } else if (dims.size() == 2) {
      if (dims[0] == 0) return std::vector<float>{};
      width = static_cast<std::size_t>(dims[1]);
    } else {
      return fail("unexpected output rank {} of {}", dims.size(), m.output_name);
    }
    std::vector<float> v(data, data + width);
    l2_normalize(v);
    return v;
  } catch (const Ort::Exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace orbitane::kb
