#pragma once
// Command bodies of the knowledge base, called by the command catalogue with decoded arguments.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kb/state.hpp"

namespace orbitane::kb {

// The readiness record of plugin_kb_get_status; its JSON form has the keys ascending.
struct KbStatus {
  std::string device_type;
  bool model_loaded = false;
  bool store_initialized = false;
  Json to_json() const;
};

// plugin_kb_init {dbPath}: answers null; the path is not used.
Result<Json> plugin_kb_init(const std::string& db_path);

// plugin_kb_init_model {projectId, modelName}: loads the model on a thread of its own and answers
// "Model {modelName} initialized with dimension {width}". Errors: "Thread panicked", the load's text.
Result<Json> plugin_kb_init_model(KnowledgeBaseState& state, const std::string& project_id,
                                  const std::string& model_name);

// plugin_kb_set_mirror {url}: stores the model-hub mirror for the next load; answers null.
Result<Json> plugin_kb_set_mirror(KnowledgeBaseState& state, const std::string& url);

// plugin_kb_test_embedding {testText}: "Successfully generated embedding with length: {n}", or the
// error of embed_text.
Result<Json> plugin_kb_test_embedding(KnowledgeBaseState& state, const std::string& test_text);

// plugin_kb_get_status {projectId}: the KbStatus object; never an error.
Result<Json> plugin_kb_get_status(KnowledgeBaseState& state, const std::string& project_id);

}  // namespace orbitane::kb
