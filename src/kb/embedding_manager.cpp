/*
 * Loads one embedding model, from a local folder or the hub cache, and turns texts into vectors
 * with it. A load picks the files, builds a new model and puts it in place only after that
 * succeeded, so a failed load leaves the previous one usable. Single texts are embedded under the
 * model lock; lists are tokenized outside it and run in batches that take it one at a time. The
 * configuration has its own lock, released during the slow part of a load, so its readers need not
 * wait for a download.
 */
#include "kb/embedding_manager.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "kb/embedding_model.hpp"
#include "kb/hub.hpp"
#include "kb/model_catalog.hpp"
#include "kb/model_dir.hpp"
#include "kb/model_files.hpp"
#include "platform/cpu_topology.hpp"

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
  // An unset variable gives a null pointer, which has to be ruled out before the comparison.
  const char* current = std::getenv("HF_ENDPOINT");
  if (current && endpoint == current) return;
  ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
}

}  // namespace

// Both conditions must hold: with a driver present but no GPU provider in the runtime, the answer
// is false and the CPU line is logged.
bool detect_gpu(const platform::GpuProbe& probe) {
  bool driver = probe.driver_present();
  if (driver && Encoder::runs_on_gpu()) {
    log::out("[GPU Detection] 检测到 GPU 驱动 ✓ — DirectML 将加速推理");
    return true;
  }
  log::out("[GPU Detection] 未检测到独立显卡，使用 CPU 计算");
  return false;
}

EmbeddingManager::EmbeddingManager(EmbeddingManagerOptions options) : options_(std::move(options)) {
  if (options_.intra_op_threads == 0) options_.intra_op_threads = platform::physical_core_count();
  // embed_texts advances by this amount, so a batch size of 0 would keep its loop at the same
  // start forever.
  options_.batch_size = std::max<std::size_t>(1, options_.batch_size);
}

EmbeddingManager::~EmbeddingManager() = default;

Status EmbeddingManager::load_model(std::string model_id) {
  // Held until the function returns, which makes loads run one after another and keeps embeddings
  // out meanwhile. The configuration lock is taken second and given back before the files are
  // fetched.
  std::lock_guard model_lock(model_mu_);
  std::unique_lock config_lock(config_mu_);
  // The pointer is tested too because the configuration names a default model before anything is
  // loaded; the name alone would make the first load of that id a no-op. An empty id never equals
  // the configured name, so it goes on to load.
  if (model_ && model_id == config_.model_name) {
    log::outf("[EmbeddingManager] Model '{}' already loaded, skipping initialization", model_id);
    return {};
  }
  std::string effective = model_id.empty() ? config_.model_name : model_id;
  if (!options_.gpu) return fail_text("no GPU probe was given");
  bool gpu = detect_gpu(*options_.gpu);
  std::string device = gpu ? "GPU" : "CPU";
  log::outf("[EmbeddingManager] GPU detection result: {}, device_type = {}", gpu ? "Available" : "Not Available",
            device);
  log::outf("[EmbeddingManager] Loading model: {}", effective);
  // Announced only when a GPU provider really runs the model; here ONNX Runtime's CPU provider does.
  if (Encoder::runs_on_gpu())
    log::out("[EmbeddingManager] DirectML GPU 加速已启用，模型推理将在 GPU 上执行（如 GPU 不可用则回退到 CPU）");
  // Copied while the configuration lock is held: a set_mirror during the download changes the next
  // load, not this one.
  std::optional<std::string> mirror = config_.mirror_url;
  config_lock.unlock();

  if (mirror) export_hub_endpoint(*mirror);
  auto created = create_model(effective, mirror);
  if (!created) return fail("加载模型失败: {}", created.error());
  // Reached only after a complete build. An embed_texts call still holding the old pointer keeps
  // that model alive until it lets go.
  model_ = std::move(*created);
  {
    // The id, device and width change only together with the model, so model_dimension never
    // answers the width of a model that failed to load.
    std::lock_guard again(config_mu_);
    config_.model_name = effective;
    config_.device_type = device;
    config_.loaded_dimension = model_->dimension();
  }
  log::outf("[EmbeddingManager] ✅ Model loaded successfully: {} (device: {})", model_id, device);
  return {};
}

// Looks in the same two places, in the same order, as create_model. It takes only the
// configuration lock, briefly through config(), so a running load does not block it.
bool EmbeddingManager::model_files_present() const {
  fs::path local = options_.local_model_dir.empty() ? local_model_dir() : options_.local_model_dir;
  if (find_model_file(local) && entry_exists(local / "tokenizer.json")) return true;
  fs::path cache = options_.hub_cache_dir.empty() ? default_hub_cache_dir() : options_.hub_cache_dir;
  return is_cached(catalogue_model_for(config().model_name), cache);
}

// Called with the model lock held. It returns the new model without touching model_, leaving the
// swap to load_model.
Result<std::shared_ptr<EmbeddingModel>> EmbeddingManager::create_model(std::string_view model_id,
                                                                        const std::optional<std::string>& mirror) {
  fs::path local = options_.local_model_dir.empty() ? local_model_dir() : options_.local_model_dir;
  auto model_file = find_model_file(local);
  fs::path dir;
  bool from_hub = false;
  // Both files are required; a folder with a model but no tokenizer.json falls through to the hub
  // cache.
  if (model_file && entry_exists(local / "tokenizer.json")) {
    log::outf("[EmbeddingManager] 检测到本地模型缓存 {}，使用用户自定义模型", log::quoted(local.string()));
    dir = local;
  } else {
    std::string endpoint;
    // The mirror wins over the environment variable, which wins over the built-in default.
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
    from_hub = true;
  }
  // The cap keeps the narrowing to int in range: a setting of 4096 becomes 1024.
  EncoderOptions encoder{static_cast<int>(std::min<std::size_t>(options_.intra_op_threads, 1024))};
  auto files = read_model_files(dir, *model_file, options_.max_tokenizer_bytes);
  if (!files) return fail_text(files.error());
  auto model = EmbeddingModel::from_bytes(*files, encoder);
  if (!model) {
    // Downloaded files that do not parse or load (say, an error page served with status 200)
    // must not stay in the cache, or every later load would fail on them without asking the hub
    // again. Files that are fine but cannot be used here stay: downloading them again would not help.
    std::error_code ec;
    // Only a hub download is ever deleted, never the user's local folder. The error code keeps a
    // failed removal from throwing, so the caller still gets the load error itself.
    if (from_hub && model.error().damaged_files) fs::remove_all(dir, ec);
    return fail_text(model.error().text);
  }
  return std::make_shared<EmbeddingModel>(std::move(*model));
}

Result<std::vector<float>> EmbeddingManager::embed_text(std::string_view text) {
  // Covers tokenizing and inference, since the model must not run from two threads at once.
  std::lock_guard lock(model_mu_);
  if (!model_) return fail("Model not initialized");
  auto v = model_->embed(text);
  if (!v) return fail("Embedding failed: {}", v.error());
  if (v->empty()) return fail("No embedding generated");
  return v;
}

Result<std::vector<std::vector<float>>> EmbeddingManager::embed_texts(std::span<const std::string> texts) {
  std::shared_ptr<EmbeddingModel> model;
  {
    std::lock_guard lock(model_mu_);
    model = model_;
  }
  // Tested before the empty list, so a call without texts still fails when no model is loaded.
  if (!model) return fail("Model not initialized");
  std::vector<std::vector<float>> out(texts.size());
  if (texts.empty()) return out;

  for (;;) {
    // Tokenizing needs no lock: the tokenizer is read-only and `model` keeps it alive.
    std::vector<Encoding> tokens;
    tokens.reserve(texts.size());
    for (const auto& t : texts) tokens.push_back(model->tokenize(t));
    // Sorts indices, not texts, so results can return to their places. Token lengths 9, 2, 5 give
    // the order 1, 2, 0; with a batch size of 2 the first run pads to 5 and the second holds the
    // long text alone.
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tokens[a].ids.size() < tokens[b].ids.size(); });

    bool replaced = false;
    std::vector<const Encoding*> batch;
    for (std::size_t start = 0; start < order.size() && !replaced; start += options_.batch_size) {
      std::size_t end = std::min(order.size(), start + options_.batch_size);
      batch.clear();
      // These pointers refer into tokens, which must not grow or be reordered until the pass ends.
      for (std::size_t i = start; i < end; ++i) batch.push_back(&tokens[order[i]]);
      std::lock_guard lock(model_mu_);
      // Comparing addresses is enough: the local pointer keeps the old model alive, so a new one
      // cannot reuse its address.
      if (model_ != model) {
        // A load replaced the model: vectors of two models must not mix in one answer.
        model = model_;
        replaced = true;
        break;
      }
      auto vectors = model->embed_tokens(batch);
      if (!vectors) return fail("Embedding failed: {}", vectors.error());
      for (std::size_t i = start; i < end; ++i) {
        auto& v = (*vectors)[i - start];
        if (v.empty()) return fail("No embedding generated");
        // Undoes the sort: position i of the sorted order belongs to text order[i].
        out[order[i]] = std::move(v);
      }
    }
    // Reached with one model having served the whole pass. After a replacement the next pass
    // tokenizes again, as the new model may have another tokenizer, and overwrites every earlier
    // vector.
    if (!replaced) return out;
  }
}

std::size_t EmbeddingManager::model_dimension() const {
  std::lock_guard lock(config_mu_);
  // Before the first load there is no measured width, so the table answers for the configured
  // name.
  if (config_.loaded_dimension) return *config_.loaded_dimension;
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
    // This scope must close before is_model_loaded takes the model lock. Holding both here would
    // reverse the order used by load_model and could deadlock with it.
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
