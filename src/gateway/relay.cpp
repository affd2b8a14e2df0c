// POST /v1/chat/completions: OpenAI-style clients use the interface's active provider with the
// local gateway key (or, from the application's own pages, the built-in token). The provider's
// answer comes back with its own status; a streamed one line by line without the usage lines.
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
std::string presented_key(const web::RequestHead& req) {
  std::string v(req.header("authorization"));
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

void relay_stream(Call& c, http::Request request) {
  auto gone = c.gone;
  std::shared_ptr<web::BodySink> sink;
  LineSplitter lines;
  auto client = c.state.upstream->lease(request.url);
  http::Outcome out;
  if (client) {
    http::Handlers h;
    h.on_head = [&](const http::Response& r) {
      // As soon as the provider's head is here, with its status.
      web::Response head = c.res;
      head.status = r.status;
      bool ok = r.status >= 200 && r.status <= 299;
      if (ok) {
        head.content_type = "text/event-stream";
        head.headers.emplace_back("Cache-Control", "no-cache");
      } else {
        auto type = r.header("Content-Type");
        head.content_type = type && !type->empty() ? std::string(*type) : std::string(kJsonType);
      }
      sink = c.exchange->stream_body(std::move(head), [gone] { gone->cancel(); });
      c.answered = true;
      return sink != nullptr;
    };
    h.on_body = [&](std::string_view piece) {
      std::string out;
      lines.feed(piece, [&](std::string_view line) {
        if (!is_usage_line(line)) out.append(line);
        return true;
      });
      if (!out.empty() && !sink->write(std::move(out))) return false;
      // A slow client holds the provider back rather than this process's memory.
      while (sink->backlog() > kMaxQueued && !gone->cancelled()) gone->wait_for(5ms);
      return !gone->cancelled();
    };
    out = (*client)->perform(request, h, gone.get());
  } else {
    out.error = client.error();
  }
  if (!sink) {
    if (!c.answered) {
      log::errf("[ChatServer] 代理请求上游失败: {}", out.error);
      send_status(c.res, 500);
    }
    return;
  }
  // A read error ends the answer abnormally: the client sees it cut off.
  if (out.end != http::Outcome::End::complete) return sink->abort();
  const std::string& rest = lines.rest();
  if (!rest.empty() && !is_usage_line(rest)) sink->write(rest);
  sink->finish();
}

void relay_plain(Call& c, http::Request request) {
  auto client = c.state.upstream->lease(request.url);
  if (!client) {
    log::errf("[ChatServer] 代理请求上游失败: {}", client.error());
    return send_status(c.res, 500);
  }
  auto answer = (*client)->fetch(request, kMaxPlainAnswer, c.gone.get());
  if (!answer) {
    if (!c.gone->cancelled()) log::errf("[ChatServer] 代理请求上游失败: {}", answer.error());
    return send_status(c.res, 500);
  }
  c.res.status = answer->head.status;
  c.res.content_type = kJsonType;
  c.res.body = std::move(answer->body);
}

}  // namespace

void handle_chat_completions(Call& c, OpenAiChatRequest r) {
  if (auto status = refusal(c)) return send_status(c.res, *status);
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
