#include "gateway/retrieval.hpp"

#include "kb/state.hpp"

namespace orbitane::gateway {

Result<std::vector<float>> embed_query_blocking(ChatServerState& state, const std::string& text) {
  if (!state.kb_state || !state.kb_state->embedding_manager) return fail_text("Model not initialized");
  return state.kb_state->embedding_manager->embed_text(text);
}

Result<std::vector<SearchHit>> search_project(ChatServerState&, const std::string& project_id, std::vector<float>,
                                              std::uint64_t) {
  // No vector store in this build: no project has a connection.
  return fail("Knowledge base not initialized for project: {}", project_id);
}

std::vector<RagResult> to_rag_results(std::vector<SearchHit> hits) {
  std::vector<RagResult> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(RagResult{std::move(h.text), 0.0f, std::nullopt});
  return out;
}

}  // namespace orbitane::gateway
