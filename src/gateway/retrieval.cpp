/*
 * Turns a query text into a vector and that vector into the nearest stored texts, using the
 * embedding manager and vector store held by the knowledge base. The two yes/no checks tell a
 * caller whether the model load or the project reconnect has to come before embedding and
 * searching. No state is kept here: the functions that need the manager or store look it up in
 * ChatServerState on each call, and an absent one gives false or an error result.
 */
#include "gateway/retrieval.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/project_paths.hpp"
#include "gateway/routes.hpp"
#include "kb/state.hpp"

namespace orbitane::gateway {
namespace fs = std::filesystem;

namespace {
// Null when there is no knowledge base or it has no manager, so callers test one pointer for both
// cases. The pointer is borrowed; kb_state keeps ownership.
kb::EmbeddingManager* manager_of(ChatServerState& s) {
  return s.kb_state ? s.kb_state->embedding_manager.get() : nullptr;
}
kb::VectorStore* store_of(ChatServerState& s) { return s.kb_state ? s.kb_state->vector_store.get() : nullptr; }
}  // namespace

bool model_loaded(ChatServerState& state) {
  auto* m = manager_of(state);
  return m && m->is_model_loaded();
}

Status auto_load_embedding_model(ChatServerState& state) {
  auto* m = manager_of(state);
  if (!m) return fail_text("no embedding manager");
  return m->load_model("");  // the configured model
}

bool has_project_connection(ChatServerState& state, const std::string& project_id) {
  auto* s = store_of(state);
  return s && s->has_connection(project_id);
}

Status reconnect_project_store(ChatServerState& state, const std::string& project_id) {
  auto* store = store_of(state);
  auto* manager = manager_of(state);
  if (!store || !manager) return fail_text("no vector store");
  fs::path root = effective_data_root(state);
  log::outf("[ChatServer] 自动重连使用的数据根目录: {}", path_text(root));
  auto candidates = vector_dir_candidates(root, project_id);
  log::outf("[ChatServer] 候选 kb_dir 路径: {}", debug_list(candidates));
  const fs::path* found = nullptr;
  for (auto& c : candidates) {
    std::error_code ec;
    // The first existing candidate wins: if the first and third exist, the first is used. With ec,
    // a folder that cannot be examined counts as absent instead of throwing, and the loop moves
    // on.
    if (fs::exists(c, ec)) {
      found = &c;
      break;
    }
  }
  if (!found) {
    std::string text = "向量数据库的数据目录均不存在（所有候选路径都未找到）。\n已尝试路径:";
    for (auto& c : candidates) text += "\n" + path_text(c);
    return fail_text(std::move(text));
  }
  std::string dir = found->string();
  if (!utf8::is_valid(dir)) return fail_text("无法转换 kb_dir 路径为字符串");
  log::outf("[ChatServer] 找到有效路径: {}", dir);
  if (auto s = store->init_project(project_id, dir); !s) return fail("init_project 失败: {}", s.error());
  std::size_t width = manager->model_dimension();
  if (auto s = store->create_table_if_not_exists(project_id, width); !s) {
    return fail("create_table_if_not_exists 失败: {}", s.error());
  }
  log::outf("[ChatServer] 向量表已确认/创建 (dim={})", width);
  return {};
}

Result<std::vector<float>> embed_query_blocking(ChatServerState& state, const std::string& text) {
  auto* m = manager_of(state);
  if (!m) return fail_text("Model not initialized");
  return m->embed_text(text);
}

Result<std::vector<SearchHit>> search_project(ChatServerState& state, const std::string& project_id,
                                              std::vector<float> vector, std::uint64_t top_k) {
  auto* store = store_of(state);
  if (!store) return fail("Knowledge base not initialized for project: {}", project_id);
  // Holds a placeholder error until the task assigns the store's result. The lambda may capture
  // locals by reference because run_blocking waits for it to end. Failures come in two layers:
  // task for the run itself, hits for the search.
  Result<std::vector<kb::SearchHit>> hits = fail_text("");
  auto task = run_blocking(state, [&] { hits = store->vector_search(vector, project_id, static_cast<std::size_t>(top_k)); });
  if (!task) return fail("Search failed: {}", task.error());
  if (!hits) return std::unexpected(hits.error());
  std::vector<SearchHit> out;
  out.reserve(hits->size());
  for (auto& h : *hits) out.push_back(SearchHit{std::move(h.text), h.distance});
  return out;
}

std::vector<RagResult> to_rag_results(std::vector<SearchHit> hits) {
  std::vector<RagResult> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(RagResult{std::move(h.text), 0.0f, std::nullopt});
  return out;
}

}  // namespace orbitane::gateway
