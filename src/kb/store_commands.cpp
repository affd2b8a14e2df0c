// The commands that open a project's store and search it.
#include "core/json.hpp"
#include "kb/commands.hpp"

namespace orbitane::kb {

// Registers the project before creating its table, since the table is requested by project id. If
// the second step fails, the first is not undone.
Result<Json> plugin_kb_init_project(KnowledgeBaseState& state, const std::string& project_id,
                                    const std::string& kb_dir) {
  if (auto r = state.vector_store->init_project(project_id, kb_dir); !r) return std::unexpected(r.error());
  // The table's vector width comes from the current model, the same one that embeds queries.
  std::size_t width = state.embedding_manager->model_dimension();
  if (auto t = state.vector_store->create_table_if_not_exists(project_id, width); !t)
    return std::unexpected(t.error());
  return Json(nullptr);
}

Result<Json> plugin_kb_query(KnowledgeBaseState& state, const std::string& query, std::uint64_t top_k,
                             const std::string& project_id) {
  // A text that cannot be embedded returns its error before the store is searched.
  auto vector = state.embedding_manager->embed_text(query);
  if (!vector) return std::unexpected(vector.error());
  auto hits = state.vector_store->vector_search(*vector, project_id, static_cast<std::size_t>(top_k));
  if (!hits) return std::unexpected(hits.error());
  Json out = Json::array();
  // Each hit becomes a [text, distance] pair in the store's order; no hits give an empty array.
  for (const auto& h : *hits) out.push_back(Json::array({h.text, f32_json(h.distance)}));
  return out;
}

}  // namespace orbitane::kb
