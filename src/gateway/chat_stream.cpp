// POST /api/chat/stream: the question, optionally grounded on a project's nearest passages, posted
// to the chosen provider with streaming on; the answer goes back as server-sent events, each sent
// as soon as its upstream line is complete.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/retrieval.hpp"
#include "gateway/routes.hpp"
#include "gateway/upstream.hpp"

namespace orbitane::gateway {
namespace {

constexpr std::string_view kDefaultSystemPrompt = "你是一个智能助手，请根据用户的问题提供准确、有帮助的回答。";
constexpr std::string_view kContextHeading = "\n\n以下是与用户问题相关的参考资料：\n\n";
constexpr std::string_view kPassageSeparator = "\n\n---\n\n";
constexpr std::size_t kHistoryWindow = 20;
constexpr std::string_view kDefaultModel = "deepseek-chat";
constexpr std::string_view kMarkerKey = "__CJKYBCWW_HYPYLL_VJHNXD_OASHNW__";
constexpr std::size_t kMaxErrorBody = 1 << 20;
// What a provider sends after the end marker is read and dropped, up to this much (and for
// settings.upstream_tail_time).
constexpr std::size_t kMaxTail = 64 * 1024;

// The passages of the project nearest to the question; problems are logged and give none.
std::vector<std::string> retrieve(ChatServerState& state, const std::string& project, const std::string& question,
                                  std::uint64_t top_k) {
  Result<std::vector<float>> vector = fail_text("");
  auto task = run_blocking(state, [&] { vector = embed_query_blocking(state, question); });
  if (!task || !vector) {
    log::errf("[ChatServer] Embedding 失败: {}", task ? vector.error() : task.error());
    return {};
  }
  auto hits = search_project(state, project, std::move(*vector), top_k);
  if (!hits) {
    log::errf("[ChatServer] RAG 检索失败: {}", hits.error());
    return {};
  }
  std::vector<std::string> passages;
  for (auto& h : *hits) passages.push_back(std::move(h.text));
  return passages;
}

Json build_messages(const ChatStreamRequest& r, const std::vector<std::string>& passages) {
  std::string system = r.system_prompt ? *r.system_prompt : std::string(kDefaultSystemPrompt);
  if (!passages.empty()) {
    system += kContextHeading;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      if (i) system += kPassageSeparator;
      system += passages[i];
    }
  }
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", std::move(system)}});
  std::size_t from = r.history.size() > kHistoryWindow ? r.history.size() - kHistoryWindow : 0;
  for (std::size_t i = from; i < r.history.size(); ++i) {
    messages.push_back({{"role", r.history[i].role}, {"content", r.history[i].content}});
  }
  messages.push_back({{"role", "user"}, {"content", r.question}});
  return messages;
}

struct Upstream {
  std::string endpoint, key, model;
};

Upstream choose_upstream(const ChatServerState& state, const ChatStreamRequest& r, bool app_origin) {
  Upstream u{r.api_endpoint.value_or(state.settings.default_chat_endpoint), r.api_key.value_or(""),
             r.model.value_or(std::string(kDefaultModel))};
  // The marker asks for the interface's active provider, and only the application's own pages may.
  if (u.key == kMarkerKey && app_origin) {
    if (auto config = state.ai_proxy_config.get()) {
      u = {config->api_endpoint, config->api_key, config->model};
      log::outf("[ChatServer] 拦截到独立应用请求，已使用全局代理配置: Model = {}", u.model);
    } else {
      log::err("[ChatServer] 警告: 收到独立应用请求，但全局 AI 代理配置尚未初始化！");
    }
  }
  return u;
}

// Produces the events of one answer through `emit` (false: the client is gone, stop). Every answer
// ends with exactly one done or error event, unless the client left first.
void produce(ChatServerState& state, const ChatStreamRequest& r, bool app_origin, const CancelToken& gone,
             const std::function<bool(const Json&)>& emit) {
  std::vector<std::string> passages;
  if (r.rag_enabled && r.kb_project_id) passages = retrieve(state, *r.kb_project_id, r.question, r.rag_top_k);
  if (gone.cancelled()) return;

  Upstream up = choose_upstream(state, r, app_origin);
  Json body = {{"messages", build_messages(r, passages)}, {"model", up.model}, {"stream", true}, {"temperature", 0.7}};
  auto client = state.upstream->lease(up.endpoint);
  if (!client) {
    emit(Json{{"error", "AI API 请求失败: " + client.error()}});
    return;
  }

  bool ok_status = false;
  std::string error_body;
  bool ended = false;  // done was emitted
  bool client_gone = false;
  std::size_t tail = 0;
  std::chrono::steady_clock::time_point tail_end;
  LineSplitter lines;
  http::Handlers h;
  h.on_head = [&](const http::Response& head) {
    ok_status = head.status >= 200 && head.status <= 299;
    return true;
  };
  h.on_body = [&](std::string_view piece) {
    if (!ok_status) {
      error_body.append(piece.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return true;
    }
    if (ended) return (tail += piece.size()) <= kMaxTail;
    const bool more = lines.feed(piece, [&](std::string_view line) {
      StreamLine l = read_stream_line(line);
      if (l.kind == StreamLine::done) {
        ended = true;
        client_gone = !emit(Json{{"done", true}});
        tail_end = std::chrono::steady_clock::now() + state.settings.upstream_tail_time;
        return false;  // no line after the end marker is an event
      }
      if (l.kind == StreamLine::chunk && !emit(Json{{"chunk", std::move(l.text)}})) {
        client_gone = true;
        return false;
      }
      return true;
    });
    return more || (ended && !client_gone);
  };
  h.keep_waiting = [&] { return !ended || std::chrono::steady_clock::now() < tail_end; };
  http::Outcome out = (*client)->perform(upstream_request(up.endpoint, up.key, to_compact(body)), h, &gone);
  if (ended || client_gone || out.end == http::Outcome::End::cancelled) return;
  if (!out.head) {
    emit(Json{{"error", "AI API 请求失败: " + out.error}});
  } else if (!ok_status) {
    if (out.end == http::Outcome::End::failed) error_body.clear();  // an unreadable body counts as empty
    emit(Json{{"error", fmt::format("AI API 响应 HTTP {}: {}", out.response.status, utf8::lossy(error_body))}});
  } else if (out.end == http::Outcome::End::failed) {
    emit(Json{{"error", "流读取失败: " + out.error}});
  } else {
    // The body ended without the end marker; bytes after the last line feed are not an event.
    emit(Json{{"done", true}});
  }
}

}  // namespace

void handle_chat_stream(Call& c, ChatStreamRequest r) {
  // The head goes out at once, before anything is asked of the provider.
  web::Response head = c.res;
  head.status = 200;
  head.content_type = "text/event-stream";
  head.headers.emplace_back("Cache-Control", "no-cache");
  // The client's answer ends with its done event, while the provider's tail is still read: the
  // client leaving then no longer stops the reading.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto sink = c.exchange->stream_body(std::move(head), [gone = c.gone, done] {
    if (!*done) gone->cancel();
  });
  c.answered = true;
  if (!sink) return;
  produce(c.state, r, c.app_origin, *c.gone, [&](const Json& event) {
    const bool ok = sink->write("data: " + to_compact(event) + "\n\n");
    if (event.contains("done")) {
      *done = true;
      sink->finish();
    }
    return ok;
  });
  if (*done) return;
  if (c.gone->cancelled()) return sink->abort();
  sink->finish();
}

}  // namespace orbitane::gateway
