/*
 * Command bodies that load the embedding model, set its download mirror, try out an embedding and
 * report status. They work on the embedding manager and vector store held in the shared
 * KnowledgeBaseState. Initializing a model also prepares the project's vector table, whose width
 * comes from the loaded model, so loading has to come first.
 */
#include <exception>
#include <thread>

#include "core/log.hpp"
#include "kb/commands.hpp"

namespace orbitane::kb {

Json KbStatus::to_json() const {
  return Json{{"device_type", device_type},
              {"model_files", model_files},
              {"model_loaded", model_loaded},
              {"store_initialized", store_initialized}};
}

// Has nothing to set up and answers null for whatever argument it gets.
Result<Json> plugin_kb_init(const std::string&) { return Json(nullptr); }

Result<Json> plugin_kb_init_model(KnowledgeBaseState& state, const std::string& project_id,
                                  const std::string& model_name) {
  std::shared_ptr<EmbeddingManager> manager = state.embedding_manager;
  Status loaded;
  bool panicked = false;
  // An exception leaving a thread's function would terminate the program, so it is caught inside
  // and turned into a flag. Both results are read only after join(), which makes the loader's
  // writes visible here; the caller blocks until loading ends.
  std::thread loader([&] {
    try {
      loaded = manager->load_model(model_name);
    } catch (...) {
      panicked = true;
    }
  });
  loader.join();
  if (panicked) return fail("Thread panicked");
  if (!loaded) return fail_text(loaded.error());
  std::size_t width = manager->model_dimension();
  if (auto t = state.vector_store->create_table_if_not_exists(project_id, width); !t) return std::unexpected(t.error());
  return Json(fmt::format("Model {} initialized with dimension {}", model_name, width));
}

Result<Json> plugin_kb_set_mirror(KnowledgeBaseState& state, const std::string& url) {
  state.embedding_manager->set_mirror(url);
  return Json(nullptr);
}

Result<Json> plugin_kb_test_embedding(KnowledgeBaseState& state, const std::string& test_text) {
  auto v = state.embedding_manager->embed_text(test_text);
  if (!v) return fail_text(v.error());
  return Json(fmt::format("Successfully generated embedding with length: {}", v->size()));
}

Result<Json> plugin_kb_get_status(KnowledgeBaseState& state, const std::string& project_id) {
  KbStatus status;
  status.store_initialized = state.vector_store->has_connection(project_id);
  status.model_loaded = state.embedding_manager->is_model_loaded();
  // A loaded model counts as having its files, so the manager is asked about them only when none
  // is loaded.
  status.model_files = status.model_loaded || state.embedding_manager->model_files_present();
  status.device_type = state.embedding_manager->get_device_type();
  log::outf("[KB Status] Store initialized for {}: {}, Model loaded: {}, Device: {}", project_id,
            status.store_initialized, status.model_loaded, status.device_type);
  return status.to_json();
}

}  // namespace orbitane::kb
