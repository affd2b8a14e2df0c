#pragma once
// Command bodies of the knowledge base, called by the command catalogue with decoded arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include <filesystem>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "kb/chunking.hpp"
#include "kb/records.hpp"
#include "kb/state.hpp"

namespace orbitane::kb {

// The readiness record of plugin_kb_get_status; its JSON form has the keys ascending.
struct KbStatus {
  std::string device_type;
  bool model_loaded = false;
  bool store_initialized = false;
  bool model_files = false;  // a load would find the model's files without downloading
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

// --- chunks, batches, backfill, hybrid search ---------------------------------------------------

// The last normal component of a path (a trailing "/" or "." passed over), invalid UTF-8 replaced;
// the empty text for a root or a path ending in "..".
std::string file_name_of(std::string_view path);

// plugin_kb_ingest_text {content, sourcePath, filename}: the chunks of the text (500 characters,
// 50 overlapping) as DocumentChunk objects with fresh ids and the metadata text
// {"chunk_index":i,"filename":…,"source":…}. Never fails.
Result<OrderedJson> plugin_kb_ingest_text(const std::string& content, const std::string& source_path,
                                          const std::string& filename);

// plugin_kb_ingest_file {path}: the same for a UTF-8 text file, "source" being the path as given
// and "filename" its last component. Errors: "无法读取文件: {cause}" (also for a file larger than
// max_bytes), "文件不是有效的 UTF-8 文本 (…)".
Result<OrderedJson> plugin_kb_ingest_file(const std::string& path, std::uint64_t max_bytes = kDefaultMaxTextFileBytes);

// plugin_kb_save_knowledge_batch {projectId, chunks, nodes, edges}: makes sure the project's table
// has the model's width, embeds the chunks' contents and the nodes' "name: description", and
// appends all rows in one write (edges are not stored). Answers "No data to save" for a batch
// without chunks and nodes, else "Saved {n} vectors to the knowledge base". All or nothing.
Result<Json> plugin_kb_save_knowledge_batch(KnowledgeBaseState& state, const std::string& project_id,
                                            const std::vector<DocumentChunk>& chunks,
                                            const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges);

struct BackfillOptions {
  std::uint64_t max_file_bytes = kDefaultMaxTextFileBytes;  // larger files are skipped
};

// Where the backfill reads and writes: `projectDir` is the session folder (files in its `file`
// folder, the database named by session_db_name beside it) or the session database itself.
struct BackfillTarget {
  std::filesystem::path files_dir;
  std::filesystem::path db_path;
};
Result<BackfillTarget> backfill_target(std::string_view project_id, std::string_view project_dir);

// plugin_kb_backfill_project {projectId, projectDir}: starts a long job that indexes every regular
// file of the project's file folder (into the vector table and, with a "File" node, the session
// database, one transaction per file), emitting "kb-init-progress" {current, file, total, and
// "error" when the file was skipped or failed} per file and "kb-init-complete" at the end; answers
// null at once. A missing file folder answers null after "kb-init-complete". Errors: the folder
// cannot be listed; "no session database for project {id}: {path}" (nothing is created).
Result<Json> plugin_kb_backfill_project(Runtime& rt, EventEmitter& events, KnowledgeBaseState& state,
                                        const std::string& project_id, const std::string& project_dir,
                                        BackfillOptions options = {});

// The Markdown context of the chunks with these ids (in hit order) from the session database at
// db_path (which must exist): their texts with their sources, then the distinct relations that
// leave the entities linked to them. Errors: open_session_db's, SQLite's text.
Result<std::string> build_hybrid_context(std::string_view db_path, const std::vector<std::string>& ids);

// plugin_kb_search_hybrid {projectId, dbPath, query}: the context of the project's 5 chunks
// nearest to the query, or "No relevant context found." when there are none.
Result<Json> plugin_kb_search_hybrid(KnowledgeBaseState& state, const std::string& project_id,
                                     const std::string& db_path, const std::string& query);

}  // namespace orbitane::kb
