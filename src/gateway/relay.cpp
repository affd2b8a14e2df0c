// POST /v1/chat/completions: OpenAI-style clients use the interface's active provider with the
// local gateway key (or, from the application's own pages, the built-in token). The provider's
// answer comes back with its own status; a streamed one line by line without the usage lines.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/secret.hpp"
#include "gateway/origin.hpp"
#include "gateway/routes.hpp"
#include "gateway/upstream.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOwnModel = "orbitane";
constexpr std::size_t kMaxPlainAnswer = 64u << 20;
constexpr std::size_t kMaxQueued = 1u << 20;  // upstream bytes waiting for a slow client

// The key the client presents: the Authorization value without a leading "Bearer ".
std::string presented_key(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return {};
  std::string v = req.get_header_value("Authorization");
  if (!is_visible_ascii(v)) return {};
  constexpr std::string_view bearer = "Bearer ";
  if (v.starts_with(bearer)) v.erase(0, bearer.size());
  return v;
}

// Null when the client may use the relay; otherwise the status it gets.
std::optional<int> refusal(const Call& c) {
  std::string key = presented_key(c.req);
  const std::string& token = c.state.settings.builtin_app_token;
  if (!token.empty() && same_secret(key, token)) {
    // A fixed token: the application's and mini-apps' pages only, never any local program.
    if (c.app_origin) return std::nullopt;
    log::errf("[ChatServer] 拦截到非法伪造的跨站请求！Origin: {}", shown_origin(c.origin).value_or("null"));
    return 403;
  }
  auto access = c.state.workstation_proxy_config.get();
  if (!access) {
    log::err("[ChatServer] 外部代理尚未初始化！");
    return 401;
  }
  if (!access->enabled || key.empty() || !same_secret(key, access->api_key)) {
    log::err("[ChatServer] 外部代理鉴权失败！");
    return 401;
  }
  return std::nullopt;
}

// The upstream's answer, handed from the thread that reads it to the connection that writes it.
struct RelayPipe {
  std::mutex mu;
  std::condition_variable cv;
  bool head = false;
  int status = 0;
  std::string content_type;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool ended = false;
  bool failed = false;
  std::string error;
  CancelToken cancel;
  std::thread reader;

  void finish() {
    cancel.cancel();
    cv.notify_all();
    if (reader.joinable()) reader.join();
  }
};

void read_upstream(RelayPipe& p, const GatewaySettings& settings, http::Request request) {
  auto client = upstream_client(settings);
  http::Outcome out;
  if (client) {
    http::Handlers h;
    h.on_head = [&](const http::Response& r) {
      std::lock_guard lk(p.mu);
      p.head = true;
      p.status = r.status;
      p.content_type = std::string(r.header("Content-Type").value_or(""));
      p.cv.notify_all();
      return true;
    };
    h.on_body = [&](std::string_view piece) {
      std::unique_lock lk(p.mu);
      while (p.queued > kMaxQueued && !p.cancel.cancelled()) p.cv.wait_for(lk, 50ms);
      if (p.cancel.cancelled()) return false;
      p.pieces.emplace_back(piece);
      p.queued += piece.size();
      p.cv.notify_all();
      return true;
    };
    out = (*client)->perform(request, h, &p.cancel);
  } else {
    out.error = client.error();
  }
  std::lock_guard lk(p.mu);
  p.ended = true;
  p.failed = out.end != http::Outcome::End::complete;
  p.error = out.error;
  p.cv.notify_all();
}

// Waits on the pipe until `ready` holds or the client hangs up (false then).
template <class Ready>
bool wait_pipe(RelayPipe& p, std::unique_lock<std::mutex>& lk, const CancelToken* gone, Ready ready) {
  while (!ready()) {
    if (gone && gone->cancelled()) return false;
    p.cv.wait_for(lk, 50ms);
  }
  return true;
}

void relay_stream(Call& c, http::Request request) {
  Connection* conn = HttpServer::current();
  const CancelToken* gone = conn ? &conn->gone : nullptr;
  auto pipe = std::make_shared<RelayPipe>();
  pipe->reader = std::thread([p = pipe.get(), settings = c.state.settings, request = std::move(request)]() mutable {
    read_upstream(*p, settings, std::move(request));
  });
  {
    std::optional<HttpServer::Watch> watch;
    if (conn) watch.emplace(c.server.watch_hangup(*conn));
    std::unique_lock lk(pipe->mu);
    if (!wait_pipe(*pipe, lk, gone, [&] { return pipe->head || pipe->ended; })) {
      lk.unlock();
      pipe->finish();
      c.res.status = 500;  // never seen: the client is gone
      return;
    }
    if (!pipe->head) {
      std::string error = pipe->error;
      lk.unlock();
      pipe->finish();
      log::errf("[ChatServer] 代理请求上游失败: {}", error);
      c.res.status = 500;
      return;
    }
    c.res.status = pipe->status;
    bool ok = pipe->status >= 200 && pipe->status <= 299;
    if (ok) {
      c.res.set_header("Cache-Control", "no-cache");
    }
    c.res.set_chunked_content_provider(
        ok ? "text/event-stream" : (pipe->content_type.empty() ? kJsonType : pipe->content_type),
        [pipe, server = &c.server](std::size_t, httplib::DataSink& sink) {
          Connection* conn = HttpServer::current();
          const CancelToken* gone = conn ? &conn->gone : nullptr;
          std::optional<HttpServer::Watch> watch;
          if (conn) watch.emplace(server->watch_hangup(*conn));
          LineSplitter lines;
          for (;;) {
            std::deque<std::string> pieces;
            bool ended;
            {
              std::unique_lock lk(pipe->mu);
              if (!wait_pipe(*pipe, lk, gone, [&] { return !pipe->pieces.empty() || pipe->ended; })) return false;
              pieces.swap(pipe->pieces);
              pipe->queued = 0;
              ended = pipe->ended;
              pipe->cv.notify_all();
            }
            std::string out;
            for (auto& piece : pieces) {
              lines.feed(piece, [&](std::string_view line) {
                if (!is_usage_line(line)) out.append(line);
                return true;
              });
            }
            if (!out.empty() && !sink.write(out.data(), out.size())) return false;
            if (!ended) continue;
            std::unique_lock lk(pipe->mu);
            if (!pipe->pieces.empty()) continue;
            // A read error ends the answer abnormally: the client sees it cut off.
            if (pipe->failed) return false;
            lk.unlock();
            const std::string& rest = lines.rest();
            if (!rest.empty() && !is_usage_line(rest) && !sink.write(rest.data(), rest.size())) return false;
            sink.done();
            return true;
          }
        },
        [pipe](bool) { pipe->finish(); });
  }
}

void relay_plain(Call& c, http::Request request) {
  auto client = upstream_client(c.state.settings);
  if (!client) {
    log::errf("[ChatServer] 代理请求上游失败: {}", client.error());
    c.res.status = 500;
    return;
  }
  Connection* conn = HttpServer::current();
  std::optional<HttpServer::Watch> watch;
  if (conn) watch.emplace(c.server.watch_hangup(*conn));
  auto answer = (*client)->fetch(request, kMaxPlainAnswer, conn ? &conn->gone : nullptr);
  if (!answer) {
    if (!conn || !conn->gone.cancelled()) log::errf("[ChatServer] 代理请求上游失败: {}", answer.error());
    c.res.status = 500;
    return;
  }
  c.res.status = answer->head.status;
  c.res.set_content(std::move(answer->body), kJsonType);
}

}  // namespace

void handle_chat_completions(Call& c, OpenAiChatRequest r) {
  if (auto status = refusal(c)) {
    c.res.status = *status;
    return;
  }
  auto provider = c.state.ai_proxy_config.get();
  if (!provider) {
    // Nobody chose a provider: the messages go nowhere rather than to an endpoint of our choosing.
    log::err("[ChatServer] ❌ 尚未配置 AI 服务商，外部调用请求未转发");
    return send_text(c.res, 503, "尚未配置 AI 服务商：请先在 Orbitane 中设置并启用一个模型服务");
  }
  std::string model = r.model == kOwnModel ? provider->model : r.model;
  Json body = {{"max_tokens", r.max_tokens ? Json(*r.max_tokens) : Json(nullptr)},
               {"messages", std::move(r.messages)},
               {"model", std::move(model)},
               {"stream", r.stream},
               // The number as the client wrote it.
               {"temperature", r.temperature ? std::move(*r.temperature) : Json(0.7)}};
  log::outf("[ChatServer] 收到外部调用请求，转发至: {}", provider->api_endpoint);
  http::Request request = upstream_request(provider->api_endpoint, provider->api_key, to_compact(body));
  if (r.stream) relay_stream(c, std::move(request));
  else relay_plain(c, std::move(request));
}

}  // namespace orbitane::gateway
