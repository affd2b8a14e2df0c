#pragma once
// The one text-embedding model of the process. Two halves, each behind its own lock, always taken
// model first, then configuration: the loaded model (so every embedding of the process runs one
// at a time) and the configuration (model id, device, mirror). A loaded model is never unloaded;
// a later successful load replaces it. Shared by handle; not copyable.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kb/model_files.hpp"
#include "platform/gpu.hpp"

namespace orbitane::kb {

class EmbeddingModel;

struct EmbeddingConfig {
  std::string model_name = "BAAI/bge-m3";  // id of the model in use, or to be loaded by an empty id
  std::string device_type = "CPU";         // "GPU" or "CPU": the latest GPU detection
  std::optional<std::string> mirror_url;   // model-hub endpoint for catalogue downloads
  std::optional<std::size_t> loaded_dimension;  // output width of the loaded model, none before a load
};

struct EmbeddingManagerOptions {
  std::shared_ptr<const platform::GpuProbe> gpu;  // the platform's; null: every load fails
  std::filesystem::path local_model_dir;          // empty: kb::local_model_dir() at each load
  std::filesystem::path hub_cache_dir;            // empty: the data root's model cache
  // Used when neither a mirror nor HF_ENDPOINT is set; empty: catalogue loads then need a mirror.
  std::string default_hub_endpoint;
  // Threads of one inference; 0: the physical cores this process may use.
  std::size_t intra_op_threads = 0;
  // Texts per model run in embed_texts (at least 1).
  std::size_t batch_size = 16;
  // A larger tokenizer.json is refused before it is read.
  std::uint64_t max_tokenizer_bytes = kDefaultMaxTokenizerBytes;
};

// The public model hub, the default of the application's manager.
inline constexpr std::string_view kPublicHubEndpoint = "https://huggingface.co";

// Whether inference would run on a GPU: a GPU driver is present and the inference runtime has a
// GPU execution provider to use it (this build has none, so the answer is no). Writes the
// "[GPU Detection]" line of its answer.
bool detect_gpu(const platform::GpuProbe& probe);

class EmbeddingManager {
 public:
  explicit EmbeddingManager(EmbeddingManagerOptions options);
  ~EmbeddingManager();
  EmbeddingManager(const EmbeddingManager&) = delete;
  EmbeddingManager& operator=(const EmbeddingManager&) = delete;

  // Loads model_id (empty: the configured id): from the local model folder when it holds a model
  // file and "tokenizer.json", whatever id was asked, else from the hub cache, downloading into it
  // when needed. Does nothing when model_id is the id of the loaded model. Blocks for the whole
  // load; embed_text, is_model_loaded and get_device_type wait for it, model_dimension and
  // set_mirror do not. Error: "加载模型失败: {cause}"; the configuration and the loaded model then
  // stay as they were.
  Status load_model(std::string model_id);

  // One vector for one text. Errors: "Model not initialized", "Embedding failed: {cause}",
  // "No embedding generated".
  Result<std::vector<float>> embed_text(std::string_view text);

  // One vector per text, in the order of `texts`, each equal to what embed_text gives for it (up
  // to rounding, 1e-5). Texts of similar token length are run together, batch_size at a time; the
  // model lock is held per run, not for the whole call, so other embeddings go in between. When
  // a load replaces the model during the call, the call starts over with the new one. Same errors
  // as embed_text; no texts give no vectors. Blocking: run it on the blocking pool.
  Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string> texts);

  // The vector width: that of the loaded model, or before any load that of the configured id
  // from the model table. Never waits for a load.
  std::size_t model_dimension() const;

  bool is_model_loaded() const;

  // Whether a load would find the model's files without downloading: the local model folder's
  // model file and "tokenizer.json", else the configured model in the hub cache.
  bool model_files_present() const;

  // Runs the GPU detection again, stores and answers "GPU" or "CPU" ("GPU" only when inference
  // would really run on one).
  std::string get_device_type();

  // Replaces the mirror used by the next load that loads a model. Never waits for a load.
  void set_mirror(std::optional<std::string> url);

  // A copy of the configuration.
  EmbeddingConfig config() const;

 private:
  Result<std::shared_ptr<EmbeddingModel>> create_model(std::string_view model_id,
                                                       const std::optional<std::string>& mirror);

  EmbeddingManagerOptions options_;
  mutable std::mutex model_mu_;  // taken before config_mu_, never while holding it
  // Shared so that embed_texts can tokenize outside the lock while a load replaces it.
  std::shared_ptr<EmbeddingModel> model_;
  mutable std::mutex config_mu_;
  EmbeddingConfig config_;
};

}  // namespace orbitane::kb
