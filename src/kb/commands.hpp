#pragma once
// Command bodies of the knowledge base, called by the command catalogue with decoded arguments.
#include <cstdint>
#include <string>
#include <string_view>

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

// plugin_kb_init_model {projectId, modelName}: loads the model on a thread of its own, makes sure
// the project's vector table has the model's width, and answers "Model {modelName} initialized
// with dimension {width}". Errors: "Thread panicked", the load's text, the table's text (the model
// stays loaded then).
Result<Json> plugin_kb_init_model(KnowledgeBaseState& state, const std::string& project_id,
                                  const std::string& model_name);

// plugin_kb_set_mirror {url}: stores the model-hub mirror for the next load; answers null.
Result<Json> plugin_kb_set_mirror(KnowledgeBaseState& state, const std::string& url);

// plugin_kb_test_embedding {testText}: "Successfully generated embedding with length: {n}", or the
// error of embed_text.
Result<Json> plugin_kb_test_embedding(KnowledgeBaseState& state, const std::string& test_text);

// plugin_kb_get_status {projectId}: the KbStatus object; never an error.
Result<Json> plugin_kb_get_status(KnowledgeBaseState& state, const std::string& project_id);

// plugin_kb_init_project {projectId, kbDir}: registers the project's vector database in `kbDir`
// (created when missing) and makes sure its table has the configured model's width; answers null.
// Errors: those of init_project and create_table_if_not_exists.
Result<Json> plugin_kb_init_project(KnowledgeBaseState& state, const std::string& project_id,
                                    const std::string& kb_dir);

// plugin_kb_query {query, topK, projectId}: embeds the query and answers the nearest texts of the
// project as [[text, distance], ...], nearest first, each distance the shortest text that reads
// back as the same 32-bit float. Errors: embed_text's, then vector_search's.
Result<Json> plugin_kb_query(KnowledgeBaseState& state, const std::string& query, std::uint64_t top_k,
                             const std::string& project_id);

// plugin_kb_delete_by_project {projectId, dbPath}: every vector row of the project, then the
// project's connection, then its chunks and graph nodes in the session database at dbPath (edges
// and chunk links go with them by cascade); answers null. A failure stops at that step; what was
// done before stays done.
Result<Json> plugin_kb_delete_by_project(KnowledgeBaseState& state, const std::string& project_id,
                                         const std::string& db_path);

// plugin_kb_delete_by_path {projectId, dbPath, filePath}: the file's vector rows (those whose
// metadata records it as "source"), then its chunks and graph nodes; answers null.
Result<Json> plugin_kb_delete_by_path(KnowledgeBaseState& state, const std::string& project_id,
                                      const std::string& db_path, const std::string& file_path);

// The vector filter of one file's rows: metadata LIKE '%"source":"<path as JSON writes it>"%',
// every LIKE wildcard and escape in the path escaped and its quotes doubled.
std::string file_filter(std::string_view file_path);

// The session-database halves of the deletions: two DELETE statements, each committing on its own.
// Errors: open_session_db's texts, SQLite's text for a failing statement.
Status sql_delete_project(std::string_view db_path, std::string_view project_id);
Status sql_delete_file(std::string_view db_path, std::string_view project_id, std::string_view file_path);

}  // namespace orbitane::kb
