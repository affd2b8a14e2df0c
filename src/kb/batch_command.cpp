// Putting a batch of chunks and graph nodes into a project's vector table in one write.
#include "kb/commands.hpp"

namespace orbitane::kb {

Result<Json> plugin_kb_save_knowledge_batch(KnowledgeBaseState& state, const std::string& project_id,
                                            const std::vector<DocumentChunk>& chunks,
                                            const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>&) {
  std::size_t width = state.embedding_manager->model_dimension();
  if (auto t = state.vector_store->create_table_if_not_exists(project_id, width); !t)
    return std::unexpected(t.error());
  if (chunks.empty() && nodes.empty()) return Json("No data to save");  // edges are not stored here

  std::vector<std::string> ids, texts, metadata;
  for (const auto& c : chunks) {
    ids.push_back(c.id);
    texts.push_back(c.content);
    metadata.push_back(c.metadata.value_or(""));
  }
  for (const auto& n : nodes) {
    ids.push_back(n.id);
    texts.push_back(n.name + ": " + n.description);
    metadata.push_back(n.metadata.value_or(""));
  }
  // Every text is embedded before anything is written: the batch goes in whole or not at all.
  auto vectors = state.embedding_manager->embed_texts(texts);
  if (!vectors) return std::unexpected(vectors.error());
  if (auto a = state.vector_store->add_documents(project_id, ids, texts, metadata, *vectors, width); !a)
    return std::unexpected(a.error());
  return Json(fmt::format("Saved {} vectors to the knowledge base", ids.size()));
}

}  // namespace orbitane::kb
