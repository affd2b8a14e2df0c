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
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/gpu.hpp"

namespace orbitane::kb {

class EmbeddingModel;

struct EmbeddingConfig {
  std::string model_name = "BAAI/bge-m3";  // id of the model in use, or to be loaded by an empty id
  std::string device_type = "CPU";         // "GPU" or "CPU": the latest GPU detection
  std::optional<std::string> mirror_url;   // model-hub endpoint for catalogue downloads
};

struct EmbeddingManagerOptions {
  std::shared_ptr<const platform::GpuProbe> gpu;  // null: the machine's probe
  std::filesystem::path local_model_dir;          // empty: kb::local_model_dir() at each load
  std::filesystem::path hub_cache_dir;            // empty: the data root's model cache
  // Used when neither a mirror nor HF_ENDPOINT is set; empty: catalogue loads then need a mirror.
  std::string default_hub_endpoint;
};

// The public model hub, the default of the application's manager.
inline constexpr std::string_view kPublicHubEndpoint = "https://huggingface.co";

// Whether a GPU driver is present; writes the "[GPU Detection]" line of its answer.
bool detect_gpu(const platform::GpuProbe& probe);
bool detect_gpu();

class EmbeddingManager {
 public:
  EmbeddingManager();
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

  // The vector width of the configured id, from the model table alone. Never waits for a load.
  std::size_t model_dimension() const;

  bool is_model_loaded() const;

  // Runs the GPU detection again, stores and answers "GPU" or "CPU".
  std::string get_device_type();

  // Replaces the mirror used by the next load that loads a model. Never waits for a load.
  void set_mirror(std::optional<std::string> url);

  // A copy of the configuration.
  EmbeddingConfig config() const;

 private:
  Result<std::unique_ptr<EmbeddingModel>> create_model(std::string_view model_id,
                                                       const std::optional<std::string>& mirror);

  EmbeddingManagerOptions options_;
  mutable std::mutex model_mu_;  // taken before config_mu_, never while holding it
  std::unique_ptr<EmbeddingModel> model_;
  mutable std::mutex config_mu_;
  EmbeddingConfig config_;
};

}  // namespace orbitane::kb
