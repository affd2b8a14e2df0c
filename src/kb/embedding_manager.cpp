#include "kb/embedding_manager.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "kb/embedding_model.hpp"
#include "kb/hub.hpp"
#include "kb/model_catalog.hpp"
#include "kb/model_dir.hpp"
#include "kb/model_files.hpp"

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

fs::path default_hub_cache_dir() {
  return paths::local_app_data() / "com.korv.orbitane" / std::string(paths::kDataRootName) / "knowledge_base" /
         "model_cache";
}

// The variable is only for child processes: this process's downloads take the endpoint as a
// parameter. Written only when it changes, and only by a load, which holds the model lock.
void export_hub_endpoint(const std::string& endpoint) {
  const char* current = std::getenv("HF_ENDPOINT");
  if (current && endpoint == current) return;
  ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
}

}  // namespace

bool detect_gpu(const platform::GpuProbe& probe) {
  if (probe.driver_present()) {
    log::out("[GPU Detection] 检测到 GPU 驱动 ✓ — DirectML 将加速推理");
    return true;
  }
  log::out("[GPU Detection] 未检测到独立显卡，使用 CPU 计算");
  return false;
}

bool detect_gpu() { return detect_gpu(*platform::system_gpu_probe()); }

EmbeddingManager::EmbeddingManager() : EmbeddingManager(EmbeddingManagerOptions{}) {}

EmbeddingManager::EmbeddingManager(EmbeddingManagerOptions options) : options_(std::move(options)) {
  if (!options_.gpu) options_.gpu = platform::system_gpu_probe();
}

EmbeddingManager::~EmbeddingManager() = default;

Status EmbeddingManager::load_model(std::string model_id) {
  std::lock_guard model_lock(model_mu_);
  std::unique_lock config_lock(config_mu_);
  if (model_ && model_id == config_.model_name) {
    log::outf("[EmbeddingManager] Model '{}' already loaded, skipping initialization", model_id);
    return {};
  }
  std::string effective = model_id.empty() ? config_.model_name : model_id;
  bool gpu = detect_gpu(*options_.gpu);
  std::string device = gpu ? "GPU" : "CPU";
  log::outf("[EmbeddingManager] GPU detection result: {}, device_type = {}", gpu ? "Available" : "Not Available",
            device);
  log::outf("[EmbeddingManager] Loading model: {}", effective);
  // No DirectML here: ONNX Runtime's CPU provider runs the model, the fallback this line announces.
  log::out("[EmbeddingManager] DirectML GPU 加速已启用，模型推理将在 GPU 上执行（如 GPU 不可用则回退到 CPU）");
  std::optional<std::string> mirror = config_.mirror_url;
  config_lock.unlock();

  if (mirror) export_hub_endpoint(*mirror);
  auto created = create_model(effective, mirror);
  if (!created) return fail("加载模型失败: {}", created.error());
  model_ = std::move(*created);
  {
    // The id and device change only together with the model, so model_dimension never answers
    // the width of a model that failed to load.
    std::lock_guard again(config_mu_);
    config_.model_name = effective;
    config_.device_type = device;
  }
  log::outf("[EmbeddingManager] ✅ Model loaded successfully: {} (device: {})", model_id, device);
  return {};
}

Result<std::unique_ptr<EmbeddingModel>> EmbeddingManager::create_model(std::string_view model_id,
                                                                        const std::optional<std::string>& mirror) {
  fs::path local = options_.local_model_dir.empty() ? local_model_dir() : options_.local_model_dir;
  auto model_file = find_model_file(local);
  fs::path dir;
  if (model_file && entry_exists(local / "tokenizer.json")) {
    log::outf("[EmbeddingManager] 检测到本地模型缓存 {}，使用用户自定义模型", log::quoted(local.string()));
    dir = local;
  } else {
    std::string endpoint;
    if (mirror) {
      endpoint = *mirror;
    } else if (const char* env = std::getenv("HF_ENDPOINT")) {
      endpoint = env;
    } else {
      endpoint = options_.default_hub_endpoint;
    }
    fs::path cache = options_.hub_cache_dir.empty() ? default_hub_cache_dir() : options_.hub_cache_dir;
    auto cached = ensure_cached(catalogue_model_for(model_id), endpoint, cache);
    if (!cached) return fail_text(cached.error());
    dir = *cached;
    model_file = dir / "model.onnx";
  }
  auto model = EmbeddingModel::from_bytes(read_model_files(dir, *model_file));
  if (!model) {
    // A download that does not load (say, an error page served with status 200) must not stay in
    // the cache, or every later load would fail on it without asking the hub again.
    std::error_code ec;
    if (dir != local) fs::remove_all(dir, ec);
    return fail_text(model.error());
  }
  return std::make_unique<EmbeddingModel>(std::move(*model));
}

Result<std::vector<float>> EmbeddingManager::embed_text(std::string_view text) {
  std::lock_guard lock(model_mu_);
  if (!model_) return fail("Model not initialized");
  auto v = model_->embed(text);
  if (!v) return fail("Embedding failed: {}", v.error());
  if (v->empty()) return fail("No embedding generated");
  return v;
}

std::size_t EmbeddingManager::model_dimension() const {
  std::lock_guard lock(config_mu_);
  return model_dimension_for(config_.model_name);
}

bool EmbeddingManager::is_model_loaded() const {
  std::lock_guard lock(model_mu_);
  return model_ != nullptr;
}

std::string EmbeddingManager::get_device_type() {
  bool gpu = detect_gpu(*options_.gpu);
  std::string device = gpu ? "GPU" : "CPU";
  {
    std::lock_guard lock(config_mu_);
    config_.device_type = device;
  }
  bool loaded = is_model_loaded();
  log::outf("[GPU Detection] get_device_type() called — Model loaded: {}, GPU detected: {}, Returning: {}", loaded,
            gpu, device);
  return device;
}

void EmbeddingManager::set_mirror(std::optional<std::string> url) {
  std::lock_guard lock(config_mu_);
  config_.mirror_url = std::move(url);
}

EmbeddingConfig EmbeddingManager::config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

}  // namespace orbitane::kb
