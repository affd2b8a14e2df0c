#pragma once
// A manager over a temporary local model folder and hub cache, with a scripted GPU probe.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "kb/embedding_manager.hpp"
#include "platform/sim/gpu.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::test {

struct ModelFixture {
  TempDir tmp;
  std::filesystem::path local = tmp / "local_model";
  std::filesystem::path cache = tmp / "hub_cache";
  std::shared_ptr<platform::SimGpuProbe> gpu = std::make_shared<platform::SimGpuProbe>(false);

  kb::EmbeddingManagerOptions options() const { return {gpu, local, cache}; }
  std::shared_ptr<kb::EmbeddingManager> manager() const { return std::make_shared<kb::EmbeddingManager>(options()); }

  // Copies a file of the tiny model into dir under another name (creating dir).
  static void place(const std::filesystem::path& dir, const std::string& file, const std::string& as,
                    const TinyModelOptions& model = {}) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(tiny_model(model) / file, dir / as, std::filesystem::copy_options::overwrite_existing);
  }
  // The local folder with model.onnx, tokenizer.json and the optional files.
  void fill_local() const {
    for (const char* f : {"model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"})
      place(local, f, f);
  }

  // Reference CLS vectors of the tiny model, by case index.
  static std::vector<float> reference(std::size_t i, const TinyModelOptions& model = {}) {
    Json j = *parse_json(read_file(tiny_model(model) / "reference.json"));
    return j["cases"][i]["embedding"].get<std::vector<float>>();
  }
  static std::vector<std::int64_t> reference_ids(std::size_t i) {
    Json j = *parse_json(read_file(tiny_model() / "reference.json"));
    return j["cases"][i]["ids"].get<std::vector<std::int64_t>>();
  }
};

// Equal within tol at every position. Multi-threaded inference is not bit-for-bit repeatable.
inline bool near(const std::vector<float>& a, const std::vector<float>& b, float tol = 1e-5f) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= tol)) return false;
  return true;
}

inline void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol = 1e-4f) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << "at " << i;
}

}  // namespace orbitane::test
