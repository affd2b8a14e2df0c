// Chunking throughput on 50 MB of mixed CJK and Latin text (whole, and streamed with UTF-8
// checking as files are read), and the ingest of 1,000 chunks end to end (embedding with the
// tiny model, then the vector table) against the embedding calls alone in the same run.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kb/chunking.hpp"
#include "kb/commands.hpp"
#include "platform/sim/gpu.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace {

using namespace orbitane;
namespace fs = std::filesystem;

// Built on the first call and then shared by reference, so the benchmarks read the same text
// without copying it. It ends with the first piece that reaches 52,428,800 bytes, so it can be
// slightly longer.
const std::string& mixed_text() {
  static const std::string text = [] {
    const char* parts[] = {"知识库把文档切成重叠的片段，", "The quick brown fox jumps over the lazy dog. ",
                           "向量检索返回最近的片段。", "Café naïve résumé — déjà vu. ", "😀 emoji 🚀 ",
                           "混合文本 mixed text 123\n"};
    std::string s;
    // The i / 3 term shifts the cycle after every third piece, so the order varies: i = 0 to 6
    // picks parts 0, 1, 2, 4, 5, 0, 2.
    for (std::size_t i = 0; s.size() < (50u << 20); ++i) s += parts[(i * 7 + i / 3) % std::size(parts)];
    return s;
  }();
  return text;
}

void BM_ChunkText50MB(benchmark::State& st) {
  const std::string& text = mixed_text();
  for (auto _ : st) benchmark::DoNotOptimize(kb::chunk_text(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ChunkText50MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ChunkStream50MB(benchmark::State& st) {
  const std::string& text = mixed_text();
  for (auto _ : st) {
    // A new chunker for each iteration, so no text carries over from the last one.
    kb::TextChunker chunker;
    // Blocks of 1 MiB are cut by bytes, so a boundary can fall inside a multi-byte character. The
    // last block is shorter, as substr stops at the end of the text.
    for (std::size_t pos = 0; pos < text.size(); pos += 1u << 20)
      chunker.feed(std::string_view(text).substr(pos, 1u << 20));
    chunker.finish();
    benchmark::DoNotOptimize(chunker.take());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ChunkStream50MB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Counters: chunks per second end to end and for the embedding alone, and the share storage adds.
void BM_IngestVsEmbedding1000(benchmark::State& st) {
  // Declared before the state so that it is destroyed after it: the model files and both projects
  // live in this folder.
  test::TempDir tmp;
  fs::path model = test::tiny_model();
  fs::create_directories(tmp / "local");
  for (const char* f : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(model / f, tmp / "local" / f);
  kb::KnowledgeBaseState state{std::make_shared<kb::EmbeddingManager>(kb::EmbeddingManagerOptions{
      std::make_shared<platform::SimGpuProbe>(false), tmp / "local", tmp / "cache"})};
  // The order matters: the model is loaded before its dimension is used to create the table of
  // "q". That project takes the direct appends, while "p" is filled by the save command.
  if (!state.embedding_manager->load_model("") || !state.vector_store->init_project("p", (tmp / "p").string()) ||
      !state.vector_store->init_project("q", (tmp / "q").string()) ||
      !state.vector_store->create_table_if_not_exists("q", state.embedding_manager->model_dimension())) {
    st.SkipWithError("set-up failed");
    return;
  }
  auto pieces = kb::chunk_text(std::string_view(mixed_text()).substr(0, 600'000));
  // Fixes the count at 1,000, which the ids, the metadata and the rates below all follow.
  pieces.resize(1000);
  std::vector<kb::DocumentChunk> chunks;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    chunks.push_back({"chunk-" + std::to_string(i), pieces[i], std::string(R"({"chunk_index":0})")});
  using clock = std::chrono::steady_clock;
  // Parallel to the pieces: entry i of each list describes piece i.
  std::vector<std::string> ids, metadata(pieces.size(), R"({"chunk_index":0})");
  for (const auto& c : chunks) ids.push_back(c.id);
  clock::duration embed{}, ingest{}, store{};
  for (auto _ : st) {
    auto t0 = clock::now();
    auto vectors = state.embedding_manager->embed_texts(pieces);
    auto t1 = clock::now();
    auto r = kb::plugin_kb_save_knowledge_batch(state, "p", chunks, {}, {});
    auto t2 = clock::now();
    // Reuses the vectors from the first step, so this interval holds the append without any
    // embedding.
    auto a = state.vector_store->add_documents("q", ids, pieces, metadata, *vectors, (*vectors)[0].size());
    auto t3 = clock::now();
    if (!r || !a) st.SkipWithError("ingest failed");
    embed += t1 - t0;
    ingest += t2 - t1;
    store += t3 - t2;
  }
  double n = static_cast<double>(st.iterations() * chunks.size());
  // The time sums cover all iterations, as n does: 5 iterations of 1,000 chunks make n = 5,000.
  double embed_cps = n / std::chrono::duration<double>(embed).count();
  double ingest_cps = n / std::chrono::duration<double>(ingest).count();
  st.counters["embedding_chunks_per_s"] = embed_cps;
  st.counters["ingest_chunks_per_s"] = ingest_cps;
  // Equals ingest time / embedding time - 1: with 2.0 s of embedding and 2.5 s of ingest, the
  // rates are 2,500 and 2,000 and the share is 0.25.
  st.counters["storage_share"] = embed_cps / ingest_cps - 1.0;
  st.counters["append_only_ms"] = std::chrono::duration<double, std::milli>(store).count() / st.iterations();
}
BENCHMARK(BM_IngestVsEmbedding1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
