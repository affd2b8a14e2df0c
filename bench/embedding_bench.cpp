// Tokenizer throughput, and the whole embed_text call against a raw ONNX Runtime Run on the same
// ids in the same process. Uses a model of the small Chinese model's shape (hidden 512, 4 layers,
// 8 heads, FFN 2048) with random weights, made by tests/support/make_tiny_model.py.
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include "core/utf8.hpp"
#include "kb/embedding_manager.hpp"
#include "kb/tokenizer.hpp"
#include "platform/sim/gpu.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
using orbitane::kb::Encoding;
using orbitane::kb::Tokenizer;

const orbitane::test::TinyModelOptions kShape{.hidden = 512, .layers = 4, .heads = 8, .intermediate = 2048};

Tokenizer tokenizer_of(const fs::path& dir) {
  return std::move(*Tokenizer::from_json(orbitane::test::read_file(dir / "tokenizer.json"),
                                         orbitane::test::read_file(dir / "tokenizer_config.json")));
}

// About 1 MB of mixed Chinese, accented and plain Latin text with punctuation and unknown words.
std::string mixed_text() {
  const char* parts[] = {"Hello, World! ", "你好，世界。", "Café naïve résumé — ", "unwanted running foobar ",
                         "我的语言是中文、", "The quick brown fox jumps over the lazy dog. ", "123 $ (x) ",
                         "Über straße ÉCOLE ", "\t\n"};
  std::string s;
  for (std::size_t i = 0; s.size() < (1u << 20); ++i) s += parts[(i * 7) % std::size(parts)];
  return s;
}

// The chunks the knowledge base feeds the model: 500 scalar values each.
std::vector<std::string> chunks_of(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view c = orbitane::utf8::prefix(rest, 500);
    out.emplace_back(c);
    rest.remove_prefix(c.size());
  }
  return out;
}

void BM_TokenizeChunks(benchmark::State& st) {
  Tokenizer t = tokenizer_of(orbitane::test::tiny_model());
  auto chunks = chunks_of(mixed_text());
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : st) {
    for (const auto& c : chunks) benchmark::DoNotOptimize(t.encode(c));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_TokenizeChunks)->Unit(benchmark::kMillisecond);

void BM_TokenizeWholeText(benchmark::State& st) {
  Tokenizer t = tokenizer_of(orbitane::test::tiny_model());
  std::string text = mixed_text();
  for (auto _ : st) benchmark::DoNotOptimize(t.encode(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeWholeText)->Unit(benchmark::kMillisecond);

// 126 words between [CLS] and [SEP]: 128 tokens.
std::string text_of_128_tokens() {
  std::string s;
  for (int i = 0; i < 63; ++i) s += i % 2 ? "hello world " : "你好 ";
  return s;
}

struct EmbedSetup {
  orbitane::test::TempDir tmp;
  std::shared_ptr<orbitane::kb::EmbeddingManager> manager;
  EmbedSetup() {
    fs::path model = orbitane::test::tiny_model(kShape);
    fs::create_directories(tmp / "local");
    for (const char* f : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
      fs::copy_file(model / f, tmp / "local" / f);
    manager = std::make_shared<orbitane::kb::EmbeddingManager>(orbitane::kb::EmbeddingManagerOptions{
        std::make_shared<orbitane::platform::SimGpuProbe>(false), tmp / "local", tmp / "cache"});
    if (!manager->load_model("BAAI/bge-m3")) throw std::runtime_error("load failed");
  }
};

// A raw session on the same model bytes with the encoder's settings (ONNX Runtime's defaults),
// fed tensors made once from the same ids.
struct RawRun {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  std::string bytes;
  Ort::Session session{nullptr};
  Encoding ids;
  std::vector<std::int64_t> mask;
  std::array<std::int64_t, 2> shape{};
  std::vector<Ort::Value> inputs;
  const char* in_names[3] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* out_names[1] = {"last_hidden_state"};

  RawRun(const fs::path& dir, const std::string& text)
      : bytes(orbitane::test::read_file(dir / "model.onnx")), ids(tokenizer_of(dir).encode(text)) {
    Ort::SessionOptions options;
    session = Ort::Session(env, bytes.data(), bytes.size(), options);
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    mask.assign(ids.ids.size(), 1);
    shape = {1, static_cast<std::int64_t>(ids.ids.size())};
    for (auto* v : {&ids.ids, &mask, &ids.type_ids})
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, v->data(), v->size(), shape.data(), 2));
  }
  void run() {
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 1);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>());
  }
};

// Both in one loop, in alternating blocks, so load from elsewhere on the machine hits both alike.
// Counters: mean microseconds per whole call and per raw run, and their ratio.
void BM_EmbedTextVsRawRun(benchmark::State& st) {
  EmbedSetup s;
  std::string text = text_of_128_tokens();
  RawRun raw(orbitane::test::tiny_model(kShape), text);
  if (raw.ids.ids.size() != 128) st.SkipWithError("the text does not give 128 tokens");
  using clock = std::chrono::steady_clock;
  clock::duration whole{}, bare{};
  constexpr int kBlock = 10;
  for (auto _ : st) {
    auto t0 = clock::now();
    for (int i = 0; i < kBlock; ++i) {
      auto v = s.manager->embed_text(text);
      if (!v) st.SkipWithError(v.error().c_str());
      benchmark::DoNotOptimize(v);
    }
    auto t1 = clock::now();
    for (int i = 0; i < kBlock; ++i) raw.run();
    auto t2 = clock::now();
    whole += t1 - t0;
    bare += t2 - t1;
  }
  double n = static_cast<double>(st.iterations()) * kBlock;
  double whole_us = std::chrono::duration<double, std::micro>(whole).count() / n;
  double raw_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  st.counters["whole_us"] = whole_us;
  st.counters["raw_us"] = raw_us;
  st.counters["ratio"] = whole_us / raw_us;
}
BENCHMARK(BM_EmbedTextVsRawRun)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_Tokenize128(benchmark::State& st) {
  Tokenizer t = tokenizer_of(orbitane::test::tiny_model());
  std::string text = text_of_128_tokens();
  for (auto _ : st) benchmark::DoNotOptimize(t.encode(text));
}
BENCHMARK(BM_Tokenize128)->Unit(benchmark::kMicrosecond);

}  // namespace
