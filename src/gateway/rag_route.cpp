// POST /api/rag/query: a project's nearest text chunks for a query. The route makes itself ready:
// it loads the configured embedding model when none is loaded, and reconnects the project's vector
// store when no connection is registered (as after a restart).
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/project_paths.hpp"
#include "gateway/retrieval.hpp"
#include "gateway/routes.hpp"
#include "kb/state.hpp"

namespace orbitane::gateway {
namespace {

constexpr std::string_view kEmptyProject =
    "project_id 为空，无法执行 RAG 检索。请检查 HTML 中 __OB_CHAT_CONFIG__.kbProjectId 是否正确注入";
constexpr std::string_view kStoreName = "VectorDB";

// The client gets the same text that is logged.
void refuse(Call& c, int status, const std::string& message) {
  log::errf("[ChatServer] ❌ {}", message);
  send_text(c.res, status, message);
}

std::string reconnect_failure(const std::string& id, const std::string& error) {
  // Numbered places let the store's name appear twice from one argument.
  return fmt::format(
      "{0} 连接未注册且自动重连失败 (project_id='{1}')。\n重连错误: {2}\n可能原因：\n"
      "1. 应用重启后 {0} 连接丢失且数据目录不存在\n2. kbProjectId 值与实际创建的 project 不一致\n3. 知识库数据已被删除",
      kStoreName, id, error);
}

}  // namespace

// The steps run in a fixed order: check the id, load the model, connect the store, embed the
// query, search. Each one that fails sends its own answer and returns, so a later step can count
// on the earlier ones.
void handle_rag_query(Call& c, RagQueryRequest r) {
  // The trimmed id is the one used from here on, for the checks, the connection lookup and the
  // search alike.
  std::string id(utf8::trim_space(r.project_id));
  log::outf("[ChatServer] POST /api/rag/query → project_id='{}', query='{}' ({}字), top_k={}", id,
            utf8::prefix(r.query, 50), utf8::length(r.query), r.top_k);
  if (id.empty()) return refuse(c, 400, std::string(kEmptyProject));
  // Must come before the reconnect and the search, since the id names folders.
  if (auto refusal = project_id_refusal(id)) return refuse(c, 400, *refusal);
  ChatServerState& state = c.state;

  bool loaded = model_loaded(state);
  log::outf("[ChatServer] Embedding 模型已加载: {}", loaded);
  if (!loaded) {
    log::out("[ChatServer] Embedding 模型未加载，尝试自动初始化...");
    Status load;
    // Two results come back: task tells whether the job ran, load how it went. The job writes to a
    // local by reference, so run_blocking must not return while the job can still run. The same
    // holds for the two jobs below.
    auto task = run_blocking(state, [&] { load = auto_load_embedding_model(state); });
    if (!task) return send_text(c.res, 500, "模型初始化任务失败: " + task.error());
    if (!load) {
      // 503 and not 500, because the user can cure this by loading a model in the application, as
      // the message says.
      return refuse(c, 503, fmt::format("Embedding 模型自动初始化失败: {}。请先在 Orbitane 应用中使用知识库功能以加载模型",
                                        load.error()));
    }
    log::out("[ChatServer] ✅ Embedding 模型自动初始化成功");
  }

  bool connected = has_project_connection(state, id);
  log::outf("[ChatServer] {} 连接状态 (project_id='{}'): 已注册 = {}", kStoreName, id, connected);
  if (!connected) {
    log::outf("[ChatServer] {} 连接未注册，尝试自动重连 (project_id='{}')...", kStoreName, id);
    Status reconnected;
    auto task = run_blocking(state, [&] { reconnected = reconnect_project_store(state, id); });
    // task is tested first: if the job itself failed, reconnected was not set by it and holds no
    // reason to report.
    if (!task || !reconnected) return refuse(c, 500, reconnect_failure(id, task ? reconnected.error() : task.error()));
    log::outf("[ChatServer] ✅ {} 自动重连成功 (project_id='{}')", kStoreName, id);
  }

  log::out("[ChatServer] 开始 Embedding 向量化...");
  // Starts as a placeholder error that the job overwrites. It is read only after task has been
  // found good, so the placeholder is not sent.
  Result<std::vector<float>> vector = fail_text("");
  auto task = run_blocking(state, [&] { vector = embed_query_blocking(state, r.query); });
  if (!task) {
    log::errf("[ChatServer] ❌ Embedding 后台任务失败: {}", task.error());
    return send_text(c.res, 500, "Embedding 任务失败: " + task.error());
  }
  if (!vector) {
    log::errf("[ChatServer] ❌ Embedding 向量化失败: {}", vector.error());
    return send_text(c.res, 500, "Embedding 失败: " + vector.error());
  }
  log::outf("[ChatServer] Embedding 完成，向量维度: {}", vector->size());

  log::outf("[ChatServer] 开始向量检索 (project_id='{}', top_k={})...", id, r.top_k);
  // The vector is moved into the search, which is why its size is logged before this.
  auto hits = search_project(state, id, std::move(*vector), r.top_k);
  if (!hits) {
    log::errf("[ChatServer] ❌ 向量检索失败 (project_id='{}'): {}", id, hits.error());
    return send_text(c.res, 500, "向量检索失败: " + hits.error());
  }
  log::outf("[ChatServer] ✅ RAG 检索完成，返回 {} 条结果", hits->size());
  // The hits are moved from here, after their count has been logged.
  send_json(c.res, rag_response(to_rag_results(std::move(*hits))));
}

}  // namespace orbitane::gateway
