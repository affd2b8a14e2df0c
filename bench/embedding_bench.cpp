// Tokenizer throughput, the whole embed_text call against the best raw ONNX Runtime configuration
// on the same ids in the same process, and batch against one-by-one embedding. Uses a model of the small Chinese model's shape (hidden 512, 4 layers,
// 8 heads, FFN 2048) with random weights, made by tests/support/make_tiny_model.py.
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include "core/utf8.hpp"
#include "kb/embedding_manager.hpp"
#include "kb/tokenizer.hpp"
#include "platform/cpu_topology.hpp"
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

// n - 2 words between [CLS] and [SEP]: n tokens.
std::string text_of_tokens(int n) {
  std::string s;
  for (int i = 0; i < n - 2; ++i) s += i % 3 == 0 ? "你 " : i % 3 == 1 ? "hello " : "world ";
  return s;
}
std::string text_of_128_tokens() { return text_of_tokens(128); }

struct EmbedSetup {
  orbitane::test::TempDir tmp;
  std::shared_ptr<orbitane::kb::EmbeddingManager> manager;
  explicit EmbedSetup(std::size_t batch_size = 16) {
    fs::path model = orbitane::test::tiny_model(kShape);
    fs::create_directories(tmp / "local");
    for (const char* f : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
      fs::copy_file(model / f, tmp / "local" / f);
    orbitane::kb::EmbeddingManagerOptions o{std::make_shared<orbitane::platform::SimGpuProbe>(false), tmp / "local",
                                            tmp / "cache"};
    o.batch_size = batch_size;  // threads: the default, the physical cores
    manager = std::make_shared<orbitane::kb::EmbeddingManager>(std::move(o));
    if (!manager->load_model("BAAI/bge-m3")) throw std::runtime_error("load failed");
  }
};

// A raw session on the same model bytes, tuned: intra-op threads as given, one inter-op thread,
// all graph optimisations; fed tensors made once from the same ids.
struct RawRun {
  std::string bytes;
  Ort::Session session{nullptr};
  Encoding ids;
  std::vector<std::int64_t> mask;
  std::array<std::int64_t, 2> shape{};
  std::vector<Ort::Value> inputs;
  const char* in_names[3] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* out_names[1] = {"last_hidden_state"};

  static Ort::Env& env() {
    static Ort::Env* e = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "bench");
    return *e;
  }

  RawRun(const fs::path& dir, const std::string& text, int threads, bool spin = true)
      : bytes(orbitane::test::read_file(dir / "model.onnx")), ids(tokenizer_of(dir).encode(text)) {
    Ort::SessionOptions options;
    if (!spin) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session = Ort::Session(env(), bytes.data(), bytes.size(), options);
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

// The whole embed_text call against the best raw configuration (1, 4 and physical-core threads),
// all in one loop in alternating blocks, so load from elsewhere on the machine hits each alike.
// Counters: mean microseconds per whole call, per raw run at each thread count, the best raw
// figure and the ratio of the whole call to it.
void BM_EmbedTextVsBestRaw(benchmark::State& st) {
  const int tokens = static_cast<int>(st.range(0));
  EmbedSetup s;
  std::string text = text_of_tokens(tokens);
  const int physical = static_cast<int>(orbitane::platform::physical_core_count());
  std::vector<int> thread_counts = {1, 4, physical, -4, -physical};  // negative: no spinning
  std::vector<std::unique_ptr<RawRun>> raws;
  for (int t : thread_counts)
    raws.push_back(std::make_unique<RawRun>(orbitane::test::tiny_model(kShape), text, std::abs(t), t > 0));
  if (raws[0]->ids.ids.size() != static_cast<std::size_t>(tokens)) st.SkipWithError("wrong token count");
  using clock = std::chrono::steady_clock;
  clock::duration whole{};
  std::vector<clock::duration> bare(raws.size());
  const int block = tokens >= 512 ? 2 : 8;
  for (auto _ : st) {
    auto t0 = clock::now();
    for (int i = 0; i < block; ++i) {
      auto v = s.manager->embed_text(text);
      if (!v) st.SkipWithError(v.error().c_str());
      benchmark::DoNotOptimize(v);
    }
    whole += clock::now() - t0;
    for (std::size_t r = 0; r < raws.size(); ++r) {
      auto t1 = clock::now();
      for (int i = 0; i < block; ++i) raws[r]->run();
      bare[r] += clock::now() - t1;
    }
  }
  double n = static_cast<double>(st.iterations()) * block;
  auto us = [&](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  double best = 1e300;
  int best_threads = 0;
  for (std::size_t r = 0; r < raws.size(); ++r) {
    double v = us(bare[r]);
    int t = thread_counts[r];
    st.counters[(t > 0 ? "raw_t" : "raw_nospin_t") + std::to_string(std::abs(t)) + "_us"] = v;
    if (v < best) { best = v; best_threads = thread_counts[r]; }
  }
  st.counters["whole_us"] = us(whole);
  st.counters["best_raw_us"] = best;
  st.counters["best_raw_threads"] = best_threads;
  st.counters["ratio"] = us(whole) / best;
}
BENCHMARK(BM_EmbedTextVsBestRaw)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(4.0);

// 1,000 chunks of about 120 tokens: embed_texts against embed_text one by one, in the same run.
// Counters: chunks per second each way and their ratio.
void BM_BatchVsOneByOne(benchmark::State& st) {
  EmbedSetup s(static_cast<std::size_t>(st.range(0)));
  std::vector<std::string> chunks;
  for (int i = 0; i < 1000; ++i) chunks.push_back(text_of_tokens(100 + (i * 37) % 41));  // 100 to 140 tokens
  using clock = std::chrono::steady_clock;
  clock::duration batched{}, single{};
  for (auto _ : st) {
    auto t0 = clock::now();
    auto all = s.manager->embed_texts(chunks);
    if (!all) st.SkipWithError(all.error().c_str());
    benchmark::DoNotOptimize(all);
    auto t1 = clock::now();
    for (const auto& c : chunks) benchmark::DoNotOptimize(s.manager->embed_text(c));
    auto t2 = clock::now();
    batched += t1 - t0;
    single += t2 - t1;
  }
  double n = static_cast<double>(st.iterations()) * chunks.size();
  double batch_cps = n / std::chrono::duration<double>(batched).count();
  double single_cps = n / std::chrono::duration<double>(single).count();
  st.counters["batch_chunks_per_s"] = batch_cps;
  st.counters["single_chunks_per_s"] = single_cps;
  st.counters["speedup"] = batch_cps / single_cps;
}
BENCHMARK(BM_BatchVsOneByOne)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kSecond)->Iterations(2);

void BM_Tokenize128(benchmark::State& st) {
  Tokenizer t = tokenizer_of(orbitane::test::tiny_model());
  std::string text = text_of_128_tokens();
  for (auto _ : st) benchmark::DoNotOptimize(t.encode(text));
}
BENCHMARK(BM_Tokenize128)->Unit(benchmark::kMicrosecond);

}  // namespace
