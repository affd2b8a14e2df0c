#include "gateway/chat_server.hpp"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "gateway/body_json.hpp"
#include "gateway/origin.hpp"
#include "gateway/routes.hpp"
#include "gateway/upstream.hpp"
#include "gateway/workers.hpp"
#include "shell/assets.hpp"

namespace orbitane::gateway {
namespace {

// Who may call a route.
enum class Access {
  open,         // anyone (the relay has its own key); answers carry the wildcard CORS headers
  pages,        // pages of the application and of mini-apps, and the application itself
  application,  // the application itself only (its key): the configuration it pushes
};

// Where a route runs: at once on the server's thread (it only copies or replaces a record), or
// on a worker of its own (it waits on the database, the model or a provider).
enum class Runs { inline_, own_thread };

struct RouteInfo {
  std::string method;
  std::string path;
  Access access;
  bool json_body;
  Runs runs;
  // Answers the request: fills c.res, or answers through c.exchange.
  std::function<void(Call& c, std::string& body)> answer;
};

std::optional<std::string> origin_of(const web::RequestHead& req) {
  if (!req.has_header("origin")) return std::nullopt;
  return std::string(req.header("origin"));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// application/json, or an application type with the +json suffix, parameters allowed.
bool is_json_content_type(const web::RequestHead& req) {
  if (!req.has_header("content-type")) return false;
  std::string_view v = req.header("content-type");
  if (!is_visible_ascii(v)) return false;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(v.substr(0, slash)), sub = lower(v.substr(slash + 1));
  if (!is_token(type) || !is_token(sub) || type != "application") return false;
  return sub == "json" || sub.ends_with("+json");
}

std::string key_of(const web::RequestHead& req) {
  std::string key(req.header(lower(kGatewayKeyHeader)));
  return is_visible_ascii(key) ? key : std::string();
}

bool is_identity(std::string_view coding) {
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  return coding.empty() || lower(coding) == "identity";
}

// The declared body length: 0 without one (no body), none when it is not a number.
std::optional<std::uint64_t> content_length(const web::RequestHead& req) {
  std::string_view v = req.header("content-length");
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

bool has_body(const web::RequestHead& req) {
  auto n = content_length(req);
  return req.has_header("transfer-encoding") || !n || *n > 0;
}

web::Response text_answer(int status, std::string text) {
  web::Response r;
  send_text(r, status, std::move(text));
  return r;
}

}  // namespace

// The router: the route table, the cross-origin policy, the checks made on a request's head
// before its body is read, the answers to bodies that do not decode, and the threads the slower
// routes run on (ended and waited for when the gateway stops).
class Router {
 public:
  explicit Router(std::shared_ptr<ChatServerState> state) : state_(std::move(state)) {}

  void get(std::string path, Access access, Runs runs, void (*fn)(Call&)) {
    routes_.push_back({"GET", std::move(path), access, false, runs, [fn](Call& c, std::string&) { fn(c); }});
  }

  template <class R>
  void post(std::string path, Access access, Runs runs, void (*fn)(Call&, R)) {
    routes_.push_back({"POST", std::move(path), access, true, runs, [this, fn](Call& c, std::string& body) {
                         if (body.size() > state_->settings.body_limit) return too_large(c.res);
                         auto doc = parse_body_json(body);
                         // The record is small beside its body, which a stream would hold for long.
                         std::string().swap(body);
                         if (!doc) return send_text(c.res, 400, "Failed to parse the request body as JSON: " + doc.error());
                         auto record = decode_record<R>(*doc);
                         if (!record) {
                           return send_text(c.res, 422,
                                            "Failed to deserialize the JSON body into the target type: " + record.error());
                         }
                         fn(c, std::move(*record));
                       }});
  }

  // The port bound, which Host must name.
  void set_port(int port) { port_ = port; }

  // The request's head has been read, its body not yet. An answer refuses the request and leaves
  // its body unread (the connection ends after it).
  std::optional<web::Response> check(const web::RequestHead& req) {
    // Only a loopback name of this gateway: a page at a name that resolves to 127.0.0.1 (DNS
    // rebinding) would otherwise be same-origin with it.
    std::string_view host = req.header("host");
    if (!req.has_header("host") || !is_own_host(host, port_)) {
      std::string text = fmt::format("Forbidden: Host '{}' not allowed", is_visible_ascii(host) ? host : "");
      log::errf("[ChatServer] ❌ {}", text);
      return text_answer(403, std::move(text));
    }

    web::Response res;
    const bool allowed = cors(req, res);
    auto origin = origin_of(req);
    Caller who = caller_of(origin, key_of(req), state_->settings);
    bool known = false;
    const RouteInfo* route = find(req.path, req.method == "OPTIONS" ? "" : req.method, known);

    if (req.method == "OPTIONS") {
      if (allowed) {
        res.headers.emplace_back("Access-Control-Allow-Methods", "*");
        // Named headers rather than "*", which would not cover Authorization.
        std::string asked(req.header("access-control-request-headers"));
        res.headers.emplace_back("Access-Control-Allow-Headers", asked.empty() || !is_visible_ascii(asked) ? "*" : asked);
      }
      send_status(res, 200);
      return res;
    }
    if (!known) {
      log::errf("[ChatServer] 404 Not Found: {} {}", req.method, req.target);
      send_text(res, 404, "Not Found");
      return res;
    }
    if (!route) {
      send_status(res, 405);
      return res;
    }
    if (!admits(route->access, who)) {
      std::string shown = shown_origin(origin).value_or("");
      std::string text = route->access == Access::application
                             ? std::string("Forbidden: this route takes the application's own requests only")
                         : route->path == "/api/get_machine_code"
                             ? fmt::format("Forbidden: Origin '{}' not allowed for getting machine code.", shown)
                             : fmt::format("Forbidden: Origin '{}' not allowed", shown);
      log::errf("[ChatServer] ❌ {}", text);
      send_text(res, 403, std::move(text));
      return res;
    }
    // Compressed bodies are refused, not inflated: a small one can stand for gigabytes.
    if (has_body(req) && !is_identity(req.header("content-encoding"))) {
      send_text(res, 415, "Failed to buffer the request body: a Content-Encoding is not accepted");
      return res;
    }
    if (route->json_body) {
      if (!is_json_content_type(req)) {
        send_text(res, 415, "Expected request with `Content-Type: application/json`");
        return res;
      }
      if (auto n = content_length(req); n && *n > state_->settings.body_limit) {
        too_large(res);
        return res;
      }
    }
    return std::nullopt;
  }

  // A request that passed check(), with its body.
  void handle(std::shared_ptr<web::Exchange> ex) {
    bool known = false;
    const RouteInfo* route = find(ex->head().path, ex->head().method, known);
    if (!route) return ex->respond(text_answer(404, "Not Found"));
    if (route->runs == Runs::inline_) return run(*route, std::move(ex));
    {
      std::lock_guard lk(mu_);
      if (stopping_) return ex->respond(text_answer(503, "Service Unavailable"));
      ++jobs_;
    }
    bool started = workers_.run([this, route, ex] {
      run(*route, ex);
      job_ended();
    });
    if (!started) {
      job_ended();
      ex->respond(text_answer(503, "Service Unavailable"));
    }
  }

  // Raises every request's `gone` and waits for the routes still running.
  void stop() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (auto* t : live_) t->cancel();
    idle_.wait(lk, [this] { return jobs_ == 0; });
    lk.unlock();
    workers_.stop();
  }

 private:
  static bool admits(Access access, Caller who) {
    switch (access) {
      case Access::open: return true;
      case Access::pages: return who != Caller::other;
      case Access::application: return who == Caller::application;
    }
    return false;
  }

  static void too_large(web::Response& res) {
    send_text(res, 413, "Failed to buffer the request body: length limit exceeded");
    res.close = true;
  }

  const RouteInfo* find(std::string_view path, std::string_view method, bool& path_known) const {
    path_known = false;
    for (auto& r : routes_) {
      if (r.path != path) continue;
      path_known = true;
      if (r.method == method) return &r;
    }
    return nullptr;
  }

  // Cross-origin policy: the wildcard, except on the guarded routes, which name the requesting
  // page when it is one they serve. A preflight never carries the key, so an application page is
  // judged by its origin there. True when the request's origin is allowed.
  bool cors(const web::RequestHead& req, web::Response& res) const {
    Access guard = Access::open;  // the strictest class among the path's routes
    for (auto& r : routes_) {
      if (r.path == req.path && r.access > guard) guard = r.access;
    }
    if (guard == Access::open) {
      res.headers.emplace_back("Access-Control-Allow-Origin", "*");
      return true;
    }
    auto origin = origin_of(req);
    if (!origin) return false;
    Caller as = caller_of(origin, key_of(req), state_->settings);
    if (req.method == "OPTIONS" && caller_of(origin, state_->settings.app_key, state_->settings) == Caller::application) {
      as = Caller::application;
    }
    if (!admits(guard, as)) return false;
    res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    res.headers.emplace_back("Vary", "Origin");
    return true;
  }

  void run(const RouteInfo& route, const std::shared_ptr<web::Exchange>& ex) {
    const web::RequestHead& req = ex->head();
    web::Response res;
    cors(req, res);
    auto origin = origin_of(req);
    Caller who = caller_of(origin, key_of(req), state_->settings);
    auto gone = std::make_shared<CancelToken>();
    {
      std::lock_guard lk(mu_);
      if (stopping_) gone->cancel();
      live_.insert(gone.get());
    }
    Call c{*state_, req, res, ex, std::move(origin), who, who != Caller::other, gone};
    try {
      route.answer(c, ex->body());
    } catch (const std::exception& e) {
      log::errf("[ChatServer] ❌ {} {} failed: {}", req.method, req.path, e.what());
      send_text(res, 500, "Internal Server Error");
      c.answered = false;
    }
    {
      std::lock_guard lk(mu_);
      live_.erase(gone.get());
    }
    if (!c.answered) ex->respond(std::move(res));
  }

  void job_ended() {
    std::lock_guard lk(mu_);
    if (--jobs_ == 0) idle_.notify_all();
  }

  std::shared_ptr<ChatServerState> state_;
  std::vector<RouteInfo> routes_;
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<CancelToken*> live_;
  unsigned jobs_ = 0;
  bool stopping_ = false;
  Workers workers_;
};

namespace {

void add_routes(Router& r) {
  using enum Runs;
  r.get("/api/health", Access::open, inline_, handle_health);
  r.post("/api/rag/query", Access::pages, own_thread, handle_rag_query);
  r.post("/api/rag/document_sequential", Access::pages, own_thread, handle_document_sequential);
  r.post("/api/kb/book_toc", Access::pages, own_thread, handle_book_toc);
  r.post("/api/chat/stream", Access::pages, own_thread, handle_chat_stream);
  r.post("/api/config/set_root", Access::application, inline_, handle_set_root);
  r.get("/api/config/get_root", Access::application, inline_, handle_get_root);
  r.post("/api/config/set_ai_provider", Access::application, inline_, handle_set_ai_provider);
  r.post("/api/config/set_proxy_config", Access::application, inline_, handle_set_proxy_config);
  r.get("/api/get_machine_code", Access::pages, inline_, handle_get_machine_code);
  r.get("/v1/models", Access::open, inline_, handle_list_models);
  r.post("/v1/chat/completions", Access::open, own_thread, handle_chat_completions);
}

}  // namespace

Result<std::unique_ptr<ChatServer>> ChatServer::start(GatewaySettings settings,
                                                      std::shared_ptr<kb::KnowledgeBaseState> kb_state,
                                                      std::filesystem::path base_dir, Runtime& runtime) {
  std::unique_ptr<ChatServer> s(new ChatServer());
  s->state_ = std::make_shared<ChatServerState>();
  s->state_->base_dir = std::move(base_dir);
  s->state_->kb_state = std::move(kb_state);
  if (settings.app_key.empty()) settings.app_key = shell::random_token();
  s->state_->settings = std::move(settings);
  s->state_->runtime = &runtime;
  s->state_->upstream = std::make_shared<UpstreamPool>(s->state_->settings);
  const GatewaySettings& cfg = s->state_->settings;
  log::outf("[ChatServer] 默认 app_data_dir: {}", path_text(s->state_->base_dir));

  s->router_ = std::make_unique<Router>(s->state_);
  add_routes(*s->router_);
  s->router_->set_port(cfg.port);

  web::Limits limits;
  limits.head_time = cfg.read_timeout;
  limits.body_time = cfg.body_timeout;
  limits.max_body = cfg.body_limit;
  limits.max_bodies_held = std::size_t{cfg.max_bodies} * cfg.body_limit;
  web::Handler handler;
  handler.check = [r = s->router_.get()](const web::RequestHead& head) { return r->check(head); };
  handler.handle = [r = s->router_.get()](std::shared_ptr<web::Exchange> ex) { r->handle(std::move(ex)); };

  log::outf("[ChatServer] 本地 AI 对话代理服务启动中: http://{}:{}", cfg.host, cfg.port);
  auto server = web::Server::listen(cfg.host, cfg.port, limits, std::move(handler), cfg.server_threads);
  if (!server) {
    log::errf("[ChatServer] ❌ 端口 {} 绑定失败: {}", cfg.port, server.error());
    return fail("端口 {} 绑定失败: {}", cfg.port, server.error());
  }
  s->http_ = std::move(*server);
  s->port_ = static_cast<std::uint16_t>(s->http_->port());
  s->router_->set_port(s->port_);
  log::outf("[ChatServer] ✅ 服务已启动，监听 http://{}:{}", cfg.host, s->port_);
  return s;
}

ChatServer::~ChatServer() { stop(); }

std::size_t ChatServer::body_bytes() const { return http_ ? http_->body_bytes() : 0; }

void ChatServer::stop() {
  std::call_once(stopped_, [this] {
    if (!http_) return;
    // The connections end first (with them every stream), then the routes still running.
    http_->stop();
    router_->stop();
  });
}

std::unique_ptr<ChatServer> start_chat_server(std::shared_ptr<kb::KnowledgeBaseState> kb_state,
                                              std::filesystem::path base_dir, GatewaySettings settings,
                                              Runtime& runtime) {
  if (settings.port != 0) {
    switch (probe_port(settings)) {
      case PortHolder::this_gateway: return nullptr;
      case PortHolder::other: {
        std::string line = fmt::format(
            "[ChatServer] ⚠️ 端口 {} 被其他程序占用，ChatServer 无法启动。请检查是否有其他进程使用了该端口。",
            settings.port);
        log::err(line);
        log::error(line);
        return nullptr;
      }
      case PortHolder::free: break;
    }
  }
  auto server = ChatServer::start(std::move(settings), std::move(kb_state), std::move(base_dir), runtime);
  if (!server) return nullptr;
  return std::move(*server);
}

namespace {
GatewaySettings with_key(GatewaySettings s) {
  if (s.app_key.empty()) s.app_key = shell::random_token();
  return s;
}
}  // namespace

Gateway::Gateway(GatewaySettings settings) : settings_(with_key(std::move(settings))) {}

void Gateway::start(std::shared_ptr<kb::KnowledgeBaseState> kb_state, std::filesystem::path base_dir,
                    Runtime& runtime) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || server_) return;
  }
  auto server = start_chat_server(std::move(kb_state), std::move(base_dir), settings_, runtime);
  {
    std::lock_guard lk(mu_);
    if (!stopped_) server_ = std::move(server);
    settled_ = true;
  }
  settled_cv_.notify_all();
  // Stopped meanwhile: `server` stops as it goes.
}

void Gateway::stop() {
  std::unique_ptr<ChatServer> server;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    settled_ = true;
    server = std::move(server_);
  }
  settled_cv_.notify_all();
}

std::optional<std::uint16_t> Gateway::port() const {
  std::lock_guard lk(mu_);
  if (!server_) return std::nullopt;
  return server_->port();
}

std::optional<std::uint16_t> Gateway::wait_port(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  settled_cv_.wait_for(lk, limit, [this] { return settled_; });
  if (!server_) return std::nullopt;
  return server_->port();
}

}  // namespace orbitane::gateway
