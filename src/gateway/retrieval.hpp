#pragma once
// The steps the retrieval route and the chat stream share: the model, the project's store, the
// query's vector and the search. The blocking ones say so: run them on the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/rag_result.hpp"
#include "gateway/state.hpp"

namespace orbitane::gateway {

struct SearchHit {
  std::string text;
  float distance = 0;
};

// Whether the shared embedding model is loaded.
bool model_loaded(ChatServerState& state);

// Blocking: loads the configured embedding model (so the query's vectors have the width the
// project tables were made with). Error: the manager's text.
Status auto_load_embedding_model(ChatServerState& state);

// Whether the project has a registered vector-store connection in this run.
bool has_project_connection(ChatServerState& state, const std::string& project_id);

// Blocking: finds the project's vector folder below the data root in force, connects and
// registers it, and makes sure its table has the configured model's width. Error: the cause, in
// the texts "init_project 失败: …", "create_table_if_not_exists 失败: …", or the list of folders
// tried when none exists.
Status reconnect_project_store(ChatServerState& state, const std::string& project_id);

// Blocking: the query's vector from the shared embedding model. Error: the model's text ("Model
// not initialized" when none is loaded).
Result<std::vector<float>> embed_query_blocking(ChatServerState& state, const std::string& text);

// The nearest rows of the project's table, nearest first (the search runs on the blocking pool).
// Error: the vector store's text.
Result<std::vector<SearchHit>> search_project(ChatServerState& state, const std::string& project_id,
                                              std::vector<float> vector, std::uint64_t top_k);

// One result per hit, in order: the hit's text, score 0.0, no metadata.
std::vector<RagResult> to_rag_results(std::vector<SearchHit> hits);

}  // namespace orbitane::gateway
