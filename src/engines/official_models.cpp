/*
 * Fetches the official model list with one GET and stores the parsed document in the shared cache.
 * The steps run in a fixed order (client, response, status, whole body, parse, store) and the
 * first that fails ends the task. The cache is written only at the end, so readers see either its
 * former content or a complete document.
 */
#include "engines/official_models.hpp"

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#ifndef ORBITANE_OFFICIAL_MODELS_ENDPOINT
#define ORBITANE_OFFICIAL_MODELS_ENDPOINT ""
#endif

namespace orbitane::engines {

std::string default_official_models_endpoint() { return ORBITANE_OFFICIAL_MODELS_ENDPOINT; }

void preload_official_models(std::shared_ptr<OfficialModelCache> cache, const OfficialModelsSettings& settings) {
  log::out("[ModelManager] 开始预加载官方模型列表...");
  // The client's own defaults (they bound connecting and a stalled transfer, so the task cannot
  // hang for the whole run), without a User-Agent of ours.
  http::ClientOptions o;
  o.user_agent.clear();
  o.extra_ca_file = settings.extra_ca_file;
  auto client = http::Client::create(std::move(o));
  if (!client) {
    log::outf("[ModelManager] 预加载官方模型网络请求失败: {}", client.error());
    return;
  }

  std::string body;
  bool unreadable = false;
  http::Handlers h;
  h.on_head = [](const http::Response& r) { return r.status >= 200 && r.status <= 299; };
  h.on_body = [&](std::string_view piece) {
    // A body of exactly max_body bytes passes; the first piece that would exceed it stops the
    // transfer and marks the list unreadable.
    if (body.size() + piece.size() > settings.max_body) {
      unreadable = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  http::Request req;
  req.url = settings.official_models_endpoint;
  http::Outcome out = (*client)->perform(req, h);
  if (!out.head) {
    log::outf("[ModelManager] 预加载官方模型网络请求失败: {}", out.error);
    return;
  }
  if (out.response.status < 200 || out.response.status > 299) {
    log::outf("[ModelManager] 预加载官方模型失败，状态码: {}", http::status_text(out.response.status));
    return;
  }
  // Without this test a cut-off body would go on to the parser. This and the failures below end
  // the task without a log line.
  if (unreadable || out.end != http::Outcome::End::complete) return;
  auto doc = parse_json(body);
  if (!doc) return;
  if (!cache) return;
  {
    // Parsing is done before the lock is taken, so readers wait only for the move.
    auto g = cache->models.lock();
    if (!g) return;
    **g = std::move(*doc);
  }
  log::out("[ModelManager] 官方模型预加载完成并已缓存！");
}

}  // namespace orbitane::engines
