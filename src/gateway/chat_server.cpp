#include "gateway/chat_server.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "core/log.hpp"
#include "gateway/body_json.hpp"
#include "gateway/http_server.hpp"
#include "gateway/origin.hpp"
#include "gateway/routes.hpp"
#include "shell/assets.hpp"

namespace orbitane::gateway {
namespace {

// Who may call a route.
enum class Access {
  open,         // anyone (the relay has its own key); answers carry the wildcard CORS headers
  pages,        // pages of the application and of mini-apps, and the application itself
  application,  // the application itself only (its key): the configuration it pushes
};

struct RouteInfo {
  std::string method;
  std::string path;
  Access access;
  bool json_body;
};

std::optional<std::string> origin_of(const httplib::Request& req) {
  if (!req.has_header("Origin")) return std::nullopt;
  return req.get_header_value("Origin");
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
bool is_json_content_type(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return false;
  std::string value = req.get_header_value("Content-Type");
  if (!is_visible_ascii(value)) return false;
  std::string_view v = value;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(v.substr(0, slash)), sub = lower(v.substr(slash + 1));
  if (!is_token(type) || !is_token(sub) || type != "application") return false;
  return sub == "json" || sub.ends_with("+json");
}

std::string key_of(const httplib::Request& req) {
  std::string key = req.get_header_value(std::string(kGatewayKeyHeader).c_str());
  return is_visible_ascii(key) ? key : std::string();
}

bool is_identity(std::string_view coding) {
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  return coding.empty() || lower(coding) == "identity";
}

bool has_body(const httplib::Request& req) {
  if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
  return req.has_header("Content-Length") && req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

}  // namespace

// The router: the route table, the cross-origin policy, the checks made before a body is read,
// and the answers to bodies that do not decode.
class Router {
 public:
  Router(HttpServer& server, std::shared_ptr<ChatServerState> state) : server_(server), state_(std::move(state)) {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return before_body(req, res);
    });
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) { return framework_error(req, res); }));
    server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::errf("[ChatServer] ❌ {} {} failed: {}", req.method, req.path, what);
      send_text(res, 500, "Internal Server Error");
    });
  }

  void get(std::string path, Access access, std::function<void(Call&)> fn) {
    routes_.push_back({"GET", path, access, false});
    server_.Get(pattern(path), [this, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
      Call c = call(req, res);
      fn(c);
    });
  }

  template <class R>
  void post(std::string path, Access access, void (*fn)(Call&, R)) {
    routes_.push_back({"POST", path, access, true});
    server_.Post(pattern(path), [this, fn](const httplib::Request& req, httplib::Response& res) {
      // Read: the body's turn ends once it is decoded (the record is small beside it), whatever
      // the answer; a stream may hold its connection for long.
      auto decoded = [&]() -> std::optional<R> {
        if (req.body.size() > server_.limits().body_limit) {
          too_large(res);
          return std::nullopt;
        }
        auto doc = parse_body_json(req.body);
        if (!doc) {
          send_text(res, 400, "Failed to parse the request body as JSON: " + doc.error());
          return std::nullopt;
        }
        auto record = decode_record<R>(*doc);
        if (!record) {
          send_text(res, 422, "Failed to deserialize the JSON body into the target type: " + record.error());
          return std::nullopt;
        }
        return std::move(*record);
      }();
      if (Connection* conn = HttpServer::current()) server_.end_body_turn(*conn);
      if (!decoded) return;
      Call c = call(req, res);
      fn(c, std::move(*decoded));
    });
  }

 private:
  static std::string pattern(const std::string& path) {
    std::string out;
    for (char ch : path) {
      if (std::strchr(".^$|()[]{}*+?\\", ch)) out += '\\';
      out += ch;
    }
    return out;
  }

  Call call(const httplib::Request& req, httplib::Response& res) {
    auto origin = origin_of(req);
    Caller who = caller_of(origin, key_of(req), state_->settings);
    return Call{*state_, server_, req, res, std::move(origin), who, who != Caller::other};
  }

  static bool admits(Access access, Caller who) {
    switch (access) {
      case Access::open: return true;
      case Access::pages: return who != Caller::other;
      case Access::application: return who == Caller::application;
    }
    return false;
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

  // The request's head has been read, its body not yet.
  httplib::Server::HandlerResponse before_body(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    Connection* conn = HttpServer::current();
    // Anything answered here leaves the body unread: the connection ends after the answer.
    auto answered = [&] {
      if (conn && has_body(req)) conn->close_after = true;
      return HR::Handled;
    };

    // Only a loopback name of this gateway: a page at a name that resolves to 127.0.0.1 (DNS
    // rebinding) would otherwise be same-origin with it.
    std::string host = req.get_header_value("Host");
    if (!is_own_host(host, port_)) {
      std::string text = fmt::format("Forbidden: Host '{}' not allowed", is_visible_ascii(host) ? host : "");
      log::errf("[ChatServer] ❌ {}", text);
      send_text(res, 403, std::move(text));
      return answered();
    }

    auto origin = origin_of(req);
    Caller who = caller_of(origin, key_of(req), state_->settings);
    bool known = false;
    const RouteInfo* route = find(req.path, req.method == "OPTIONS" ? "" : req.method, known);
    // The strictest class among the path's routes decides its cross-origin answers.
    Access guard = Access::open;
    for (auto& r : routes_) {
      if (r.path == req.path && r.access > guard) guard = r.access;
    }

    // Cross-origin policy: the wildcard, except on the guarded routes, which name the requesting
    // page when it is one they serve. A preflight never carries the key, so an application page
    // is judged by its origin there.
    bool allow = false;
    if (guard == Access::open) {
      res.set_header("Access-Control-Allow-Origin", "*");
      allow = true;
    } else if (origin) {
      Caller as = req.method == "OPTIONS" && who == Caller::page &&
                          caller_of(origin, state_->settings.app_key, state_->settings) == Caller::application
                      ? Caller::application
                      : who;
      if (admits(guard, as)) {
        res.set_header("Access-Control-Allow-Origin", *origin);
        res.set_header("Vary", "Origin");
        allow = true;
      }
    }

    if (req.method == "OPTIONS") {
      if (allow) {
        res.set_header("Access-Control-Allow-Methods", "*");
        // Named headers rather than "*", which would not cover Authorization.
        std::string asked = req.get_header_value("Access-Control-Request-Headers");
        res.set_header("Access-Control-Allow-Headers", asked.empty() || !is_visible_ascii(asked) ? "*" : asked);
      }
      res.status = 200;
      return answered();
    }
    if (!known) {
      log::errf("[ChatServer] 404 Not Found: {} {}", req.method, req.target);
      send_text(res, 404, "Not Found");
      return answered();
    }
    if (!route) {
      res.status = 405;
      return answered();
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
      return answered();
    }
    // Compressed bodies are refused, not inflated: a small one can stand for gigabytes.
    if (has_body(req) && !is_identity(req.get_header_value("Content-Encoding"))) {
      send_text(res, 415, "Failed to buffer the request body: a Content-Encoding is not accepted");
      return answered();
    }
    if (route->json_body) {
      if (!is_json_content_type(req)) {
        send_text(res, 415, "Expected request with `Content-Type: application/json`");
        return answered();
      }
      if (req.has_header("Content-Length") &&
          req.get_header_value<std::uint64_t>("Content-Length") > server_.limits().body_limit) {
        too_large(res);
        return answered();
      }
    }
    if (conn && has_body(req) && !server_.take_body_turn(*conn)) {
      log::err("[ChatServer] ❌ 同时读取的请求体过多，请求被拒绝");
      send_text(res, 503, "Failed to buffer the request body: too many bodies are being read at once");
      return answered();
    }
    return HR::Unhandled;
  }

  static void too_large(httplib::Response& res) {
    send_text(res, 413, "Failed to buffer the request body: length limit exceeded");
    if (Connection* conn = HttpServer::current()) conn->close_after = true;
  }

  // Answers the framework gives itself (a body that could not be read) get their texts here;
  // every answer a route or the checks above made is left as it is.
  httplib::Server::HandlerResponse framework_error(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!res.body.empty()) return HR::Unhandled;
    Connection* conn = HttpServer::current();
    if ((conn && conn->over_budget) || res.status == 413) {
      too_large(res);
      return HR::Handled;
    }
    if (res.status == 400 && req.method == "POST") {
      send_text(res, 400, "Failed to buffer the request body: error reading a body from connection");
      if (conn) conn->close_after = true;
      return HR::Handled;
    }
    return HR::Unhandled;
  }

  HttpServer& server_;
  std::shared_ptr<ChatServerState> state_;
  std::vector<RouteInfo> routes_;
  int port_ = 0;

 public:
  // The port bound, which Host must name; set before serving starts.
  void set_port(int port) { port_ = port; }
};

namespace {

void add_routes(Router& r) {
  r.get("/api/health", Access::open, handle_health);
  r.post("/api/rag/query", Access::pages, handle_rag_query);
  r.post("/api/rag/document_sequential", Access::pages, handle_document_sequential);
  r.post("/api/kb/book_toc", Access::pages, handle_book_toc);
  r.post("/api/chat/stream", Access::pages, handle_chat_stream);
  r.post("/api/config/set_root", Access::application, handle_set_root);
  r.get("/api/config/get_root", Access::application, handle_get_root);
  r.post("/api/config/set_ai_provider", Access::application, handle_set_ai_provider);
  r.post("/api/config/set_proxy_config", Access::application, handle_set_proxy_config);
  r.get("/api/get_machine_code", Access::pages, handle_get_machine_code);
  r.get("/v1/models", Access::open, handle_list_models);
  r.post("/v1/chat/completions", Access::open, handle_chat_completions);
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
  const GatewaySettings& cfg = s->state_->settings;
  log::outf("[ChatServer] 默认 app_data_dir: {}", path_text(s->state_->base_dir));

  HttpServer::Limits limits;
  limits.read_timeout = cfg.read_timeout;
  limits.write_timeout = cfg.write_timeout;
  limits.keep_alive_timeout = cfg.keep_alive_timeout;
  limits.body_limit = cfg.body_limit;
  limits.max_connections = cfg.max_connections;
  limits.max_bodies = cfg.max_bodies;
  s->http_ = std::make_unique<HttpServer>(limits);
  s->router_ = std::make_unique<Router>(*s->http_, s->state_);
  add_routes(*s->router_);

  log::outf("[ChatServer] 本地 AI 对话代理服务启动中: http://{}:{}", cfg.host, cfg.port);
  int port = cfg.port;
  bool bound;
  if (cfg.port == 0) {
    port = s->http_->bind_to_any_port(cfg.host);
    bound = port > 0;
  } else {
    bound = s->http_->bind_to_port(cfg.host, cfg.port);
  }
  if (!bound) {
    std::string why = errno ? std::strerror(errno) : "unknown error";
    log::errf("[ChatServer] ❌ 端口 {} 绑定失败: {}", cfg.port, why);
    return fail("端口 {} 绑定失败: {}", cfg.port, why);
  }
  s->http_->widen_backlog();
  s->port_ = static_cast<std::uint16_t>(port);
  s->router_->set_port(port);
  log::outf("[ChatServer] ✅ 服务已启动，监听 http://{}:{}", cfg.host, s->port_);
  s->thread_ = std::thread([srv = s.get()] {
    if (!srv->http_->listen_after_bind()) {
      // A stop ends listening the same way; only an unasked end is a failure.
      if (!srv->stopping_) log::errf("[ChatServer] ❌ 服务运行出错: {}", std::strerror(errno));
    }
    srv->listen_ended_ = true;
  });
  return s;
}

ChatServer::~ChatServer() { stop(); }

void ChatServer::stop() {
  std::call_once(stopped_, [this] {
    stopping_ = true;
    if (!thread_.joinable()) return;
    // The listener can only be stopped once it runs.
    while (!http_->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!listen_ended_) http_->shutdown();
    thread_.join();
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
  std::lock_guard lk(mu_);
  if (!stopped_) server_ = std::move(server);
  // Stopped meanwhile: `server` stops as it goes.
}

void Gateway::stop() {
  std::unique_ptr<ChatServer> server;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    server = std::move(server_);
  }
}

std::optional<std::uint16_t> Gateway::port() const {
  std::lock_guard lk(mu_);
  if (!server_) return std::nullopt;
  return server_->port();
}

}  // namespace orbitane::gateway
