#pragma once
// The steps the retrieval route and the chat stream share: loading the model, embedding a query and
// searching a project's vector table.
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

// A blocking job: the query's vector from the shared embedding model. Error: the model's text
// ("Model not initialized" when none is loaded).
Result<std::vector<float>> embed_query_blocking(ChatServerState& state, const std::string& text);

// The nearest rows of the project's table, nearest first. Error: the vector store's text.
Result<std::vector<SearchHit>> search_project(ChatServerState& state, const std::string& project_id,
                                              std::vector<float> vector, std::uint64_t top_k);

// One result per hit, in order: the hit's text, score 0.0, no metadata.
std::vector<RagResult> to_rag_results(std::vector<SearchHit> hits);

}  // namespace orbitane::gateway
