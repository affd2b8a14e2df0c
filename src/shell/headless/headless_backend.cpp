#include "shell/headless/headless_backend.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

#include <sys/random.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "shell/app.hpp"
#include "shell/headless/desk_page.hpp"

namespace orbitane::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

http::Response text_response(int status, std::string text) {
  http::Response r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

http::Response json_response(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// The answer's JSON text, keys as the answer holds them; a value that cannot be written (a text
// that is not UTF-8) rejects the call with the writer's own error.
Result<std::string> answer_text(Answer&& v) {
  try {
    return std::move(v).dump();
  } catch (const Json::exception& e) {
    return fail_text(e.what());
  }
}

// {"event":name,"payload":...}, the payload written as it is (not copied into a new value).
std::string event_text(std::string_view event, const std::string& payload) {
  return "{\"event\":" + to_compact(Json(event)) + ",\"payload\":" + payload + "}";
}

// A size as the pages write it: whole pixels as integers.
OrderedJson pixels(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

// An icon file as a page shows it: its bytes in a data address (a small image of a known kind),
// else the application's own icon among the pages.
std::string icon_source(const fs::path& icon) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}};
  std::string ext = icon.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, mime] : kinds) {
    if (ext != e) continue;
    std::error_code ec;
    const auto size = fs::file_size(icon, ec);
    if (ec || size > 1024 * 1024) break;
    std::ifstream in(icon, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) break;
    return "data:" + std::string(mime) + ";base64," + base64::encode(bytes);
  }
  return "/orbitane.svg";
}

constexpr std::string_view kStoragePath = "/__storage";
constexpr std::string_view kAssetPrefix = "/__asset/";

// `html` with the kept items as a JSON element ahead of its first script (the global API
// scripts, which read it). '<' is written escaped, so no text can end the element.
std::string with_storage_snapshot(std::string_view html, std::string_view items) {
  std::string element = R"(<script type="application/json" id="__orbitane_storage">)";
  element.reserve(element.size() + items.size() + 16);
  for (char c : items) {
    if (c == '<') element += "\\u003c";
    else element += c;
  }
  element += "</script>";
  std::size_t at = std::string_view::npos;
  for (std::string_view tag : {"<script", "<SCRIPT", "</head", "</HEAD"}) at = std::min(at, html.find(tag));
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + element.size());
  out.append(html.substr(0, at)).append(element).append(html.substr(at));
  return out;
}

bool is_identity(std::string_view encoding) {
  return encoding.empty() || encoding == "identity" || encoding == "Identity" || encoding == "IDENTITY";
}

}  // namespace

// ---------------------------------------------------------------- event streams and channels

struct HeadlessBackend::Stream {
  std::string id;     // random: a page names only a stream it was told of
  std::string label;  // the window whose page opened it
  std::string token;  // the token it was opened with: only calls carrying it may answer onto it
  std::shared_ptr<http::EventSink> sink;

  std::shared_ptr<http::MessageSink> socket;  // the same as sink when the page's stream is a WebSocket

  bool push(std::string data) { return sink && sink->push(std::move(data)); }
  void close() {
    if (sink) sink->close();
  }
};

namespace {

// A page's call id: a short word of letters, digits, '-' and '_' (it is echoed in answers).
bool valid_call_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The answer of call `call` on a page's stream: text, bytes as Base64 over an event stream and
// raw in a binary message over a WebSocket (four bytes of header length, the header, the bytes).
Responder::Sink answer_on(std::weak_ptr<HeadlessBackend::Stream> stream, std::string call) {
  return [stream = std::move(stream), call = std::move(call)](Result<Answer> r) {
    auto s = stream.lock();
    if (!s) return;  // the page has gone
    const std::string start = "{\"call\":\"" + call + "\"";
    if (r && r->bytes()) {
      if (s->socket) {
        const std::string head = start + "}";
        std::string message;
        message.reserve(4 + head.size() + r->bytes()->size());
        for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((head.size() >> shift) & 0xFF);
        message += head;
        message += *r->bytes();
        s->socket->push_binary(std::move(message));
      } else {
        s->push(start + ",\"bytes\":\"" + base64::encode(*r->bytes()) + "\"}");
      }
      return;
    }
    std::string error;
    if (r) {
      if (auto text = answer_text(std::move(*r)); text) {
        // A socket's message goes out in its pieces, the answer's text as it was written.
        if (s->socket) {
          s->socket->push_joined({start + ",\"result\":", std::move(*text), "}"});
          return;
        }
        // The text is copied once, into the event.
        std::string message;
        message.reserve(start.size() + text->size() + 11);
        message.append(start).append(",\"result\":").append(*text).append("}");
        s->push(std::move(message));
        return;
      } else {
        error = text.error();
      }
    } else {
      error = r.error();
    }
    s->push(start + ",\"error\":" + to_compact(Json(error)) + "}");
  };
}

class StreamChannel final : public ProgressChannel {
 public:
  StreamChannel(std::weak_ptr<HeadlessBackend::Stream> stream, std::string ref)
      : stream_(std::move(stream)), ref_(std::move(ref)) {}
  bool send(const Json& message) override {
    auto s = stream_.lock();
    if (!s) return false;
    return s->push(to_compact(Json{{"channel", ref_}, {"message", message}}));
  }

 private:
  std::weak_ptr<HeadlessBackend::Stream> stream_;
  std::string ref_;
};

}  // namespace

// ---------------------------------------------------------------- backend

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(std::move(options)) {
  token_ = options_.token.empty() ? random_token() : options_.token;
  bindings_.push_back({token_, "main", {}, {}, false});
}

HeadlessBackend::~HeadlessBackend() { shutdown(); }

std::string HeadlessBackend::url() const {
  return "http://" + options_.host + ":" + std::to_string(port_) + "/?token=" + token_;
}

std::string HeadlessBackend::own_origin() const { return "http://" + options_.host + ":" + std::to_string(port_); }

std::optional<std::string> HeadlessBackend::window_token(std::string_view label) const {
  std::lock_guard lk(tokens_mu_);
  for (const auto& b : bindings_) {
    if (b.label == label) return b.token;
  }
  return std::nullopt;
}

std::optional<std::string> HeadlessBackend::window_url(std::string_view label) const {
  std::string page;
  std::optional<std::string> token;
  {
    std::lock_guard lk(tokens_mu_);
    for (const auto& b : bindings_) {
      if (b.label != label) continue;
      token = b.token;
      if (auto w = b.window.lock()) page = w->config().url;
    }
  }
  if (!token) return std::nullopt;
  std::string base = origin_of(page).empty() ? own_origin() + "/" + page : page;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "token=" + *token + "&window=" + std::string(label);
}

std::optional<HeadlessBackend::Binding> HeadlessBackend::caller(const http::RequestHead& head) const {
  std::string_view h = head.header("authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (h.size() > bearer.size() && h.starts_with(bearer)) return binding_of(h.substr(bearer.size()));
  // A page's WebSocket cannot send headers: its token comes in the address, as the page's own.
  if (head.path == "/ws" && !head.has_header("authorization")) return query_binding(head.query);
  return std::nullopt;
}

std::optional<HeadlessBackend::Binding> HeadlessBackend::query_binding(std::string_view q) const {
  while (!q.empty()) {
    std::string_view part = q.substr(0, q.find('&'));
    if (part.starts_with("token=")) {
      auto token = http::percent_decoded(part.substr(6));
      return token ? binding_of(*token) : std::nullopt;
    }
    q.remove_prefix(std::min(q.size(), part.size() + 1));
  }
  return std::nullopt;
}

std::optional<HeadlessBackend::Binding> HeadlessBackend::binding_of(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::optional<Binding> found;
  {
    std::lock_guard lk(tokens_mu_);
    // Every token is compared, each in constant time.
    for (const auto& b : bindings_) {
      if (same_secret(token, b.token)) found = b;
    }
  }
  if (found && found->attached) {
    auto w = found->window.lock();
    if (!w || w->closed()) return std::nullopt;
  }
  return found;
}

Status HeadlessBackend::start(App& app) {
  app_ = &app;
  http::Handler handler;
  handler.check = [this](const http::RequestHead& head) { return check(head); };
  handler.handle = [this](std::shared_ptr<http::Exchange> ex) {
    const std::string& path = ex->head().path;
    if (path.starts_with("/ipc/")) return handle_call(std::move(ex));
    if (path == "/events") return handle_events(std::move(ex));
    if (path == "/ws") return handle_socket(std::move(ex));
    if (path == kStoragePath) return keep_storage(std::move(ex));
    if (path.starts_with(kAssetPrefix)) return serve_asset(std::move(ex));
    serve_page(std::move(ex));
  };
  auto server = http::Server::listen(options_.host, options_.port, options_.limits, std::move(handler));
  if (!server) return fail("cannot open the page bridge: {}", server.error());
  server_ = std::move(*server);
  port_ = server_->port();
  if (options_.page_storage) {
    const fs::path file = options_.page_storage_file.empty() ? app.app_data_dir() / "page_storage.sqlite" : options_.page_storage_file;
    if (auto store = PageStorage::open(file)) {
      storage_ = std::move(*store);
    } else {
      log::error(fmt::format("[Storage] the pages' local storage cannot be kept in {}: {}", log::quoted(file.string()), store.error()));
    }
  }
  if (options_.handle_signals && !signals_)
    signals_ = std::make_unique<boost::asio::signal_set>(loop_, SIGINT, SIGTERM);
  if (options_.announce) log::outf("{} is running at {}", app.config().product_name, url());
  return {};
}

// Runs on the head alone: nothing of a refused request's body is read.
std::optional<http::Response> HeadlessBackend::check(const http::RequestHead& head) const {
  const bool call = head.path.starts_with("/ipc/") || head.path == kStoragePath;
  const bool events = head.path == "/events" || head.path == "/ws";
  if (call && head.method != "POST") {
    auto r = text_response(405, "method not allowed");
    r.headers = {{"Allow", "POST"}};
    return r;
  }
  if (!call && head.method != "GET") {
    auto r = text_response(405, "method not allowed");
    r.headers = {{"Allow", "GET"}};
    return r;
  }
  if (call || events) {
    auto who = caller(head);
    if (!who) return text_response(401, "unauthorized");
    std::string_view origin = head.header("origin");
    if (!origin.empty() && origin != (who->origin.empty() ? own_origin() : who->origin))
      return text_response(403, "origin not allowed for this window");
  }
  if (!is_identity(head.header("content-encoding"))) return text_response(415, "encoded request bodies are not accepted");
  return std::nullopt;
}

void HeadlessBackend::handle_call(std::shared_ptr<http::Exchange> ex) {
  const http::RequestHead& head = ex->head();
  std::string command = head.path.substr(5);
  if (command.empty() || command.find('/') != std::string::npos) return ex->respond(text_response(404, "not found"));
  Payload payload;
  std::string& body = ex->body();
  if (head.header("content-type").starts_with("application/octet-stream")) {
    // The call's other arguments travel in a header, a JSON object written URI-encoded.
    BytesPayload bytes{std::move(body)};
    if (std::string_view args = head.header("x-orbitane-args"); !args.empty()) {
      auto text = http::percent_decoded(args);
      auto j = text ? parse_json(*text) : Result<Json>(fail_text("bad escape"));
      if (!j || !j->is_object()) return ex->respond(text_response(400, "invalid X-Orbitane-Args header"));
      bytes.args = std::move(*j);
    }
    payload = std::move(bytes);
  } else if (body.empty()) {
    payload = Json::object();
  } else {
    auto j = parse_json(body);
    if (!j) return ex->respond(text_response(400, "invalid JSON body: " + j.error()));
    payload = std::move(*j);
  }
  // The window and page are those the token is bound to (the head check let it through).
  auto who = caller(head);
  if (!who) return ex->respond(text_response(401, "unauthorized"));
  std::string window = who->label;
  std::string origin = who->origin.empty() ? own_origin() : who->origin;

  Responder::Sink sink;
  std::string_view stream_header = head.header("x-orbitane-stream");
  std::string call_id(head.header("x-orbitane-call"));
  if (!stream_header.empty() || !call_id.empty()) {
    // The answer goes over the page's own event stream: one opened with the caller's token.
    std::weak_ptr<Stream> stream;
    if (!stream_header.empty()) {
      std::lock_guard lk(streams_mu_);
      if (auto it = streams_.find(std::string(stream_header)); it != streams_.end() && same_secret(it->second->token, who->token))
        stream = it->second;
    }
    if (!valid_call_id(call_id) || stream.expired()) return ex->respond(text_response(400, "unknown event stream or call id"));
    sink = answer_on(stream, call_id);
    ex->respond(json_response(202, to_compact(Json{{"call", call_id}})));
  } else {
    sink = [ex](Result<Answer> r) {
      if (r && r->bytes()) {
        http::Response res;
        res.content_type = "application/octet-stream";
        res.body = std::move(*r->bytes());
        return ex->respond(std::move(res));
      }
      if (r) {
        auto text = answer_text(std::move(*r));
        if (text) return ex->respond(json_response(200, std::move(*text)));
        return ex->respond(text_response(400, text.error()));
      }
      ex->respond(text_response(400, r.error()));
    };
  }
  app_->invoke(Invoke{std::move(command), std::move(payload), std::move(window), std::move(origin),
                      Responder(std::move(sink))});
}

std::shared_ptr<HeadlessBackend::Stream> HeadlessBackend::new_stream(const Binding& who) {
  auto stream = std::make_shared<Stream>();
  stream->id = random_token().substr(0, 32);
  stream->label = who.label;
  stream->token = who.token;
  return stream;
}

std::function<void()> HeadlessBackend::forget_stream(const std::string& id) {
  return [this, id] {
    std::lock_guard lk(streams_mu_);
    streams_.erase(id);
  };
}

void HeadlessBackend::handle_events(std::shared_ptr<http::Exchange> ex) {
  auto who = caller(ex->head());
  if (!who) return ex->respond(text_response(401, "unauthorized"));
  auto stream = new_stream(*who);
  stream->sink = ex->stream(forget_stream(stream->id));
  if (!stream->sink) return;
  open_stream(stream);
}

void HeadlessBackend::handle_socket(std::shared_ptr<http::Exchange> ex) {
  auto who = caller(ex->head());
  if (!who) return ex->respond(text_response(401, "unauthorized"));
  auto stream = new_stream(*who);
  std::string origin = who->origin.empty() ? own_origin() : who->origin;
  std::weak_ptr<Stream> weak = stream;
  stream->socket = ex->upgrade(
      [this, weak, origin = std::move(origin)](http::Message m) { socket_call(weak, origin, std::move(m)); },
      forget_stream(stream->id));
  if (!stream->socket) return;
  stream->sink = stream->socket;
  open_stream(stream);
}

void HeadlessBackend::open_stream(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lk(streams_mu_);
  // A page that connects while the bridge shuts down gets a stream that ends at once.
  if (streams_closed_) {
    stream->close();
    return;
  }
  if (stream->sink->closed()) return;
  // Known before the page reads its id (it may send a call naming it at once), and the id goes
  // out under the lock, so no event reaches the stream before it.
  streams_[stream->id] = stream;
  stream->push(to_compact(Json{{"stream", stream->id}}));
  if (stream->label == "main") {
    for (const auto& record : window_records()) stream->push(record);
    if (auto tray = tray_record(); !tray.empty()) stream->push(std::move(tray));
  }
}

// One call over a page's WebSocket: {"call": id, "cmd": name, "payload": value} as text, or in
// binary, four bytes giving the length of the header {"call", "cmd", "args"} and after it the
// raw bytes. A message that names no call is dropped (there is nobody to answer).
void HeadlessBackend::socket_call(const std::weak_ptr<Stream>& weak, const std::string& origin, http::Message m) {
  auto s = weak.lock();
  if (!s) return;
  std::string_view head_text = m.data;
  std::size_t header_end = 0;
  if (m.binary) {
    if (m.data.size() < 4) return;
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(m.data[i]);
    if (n > m.data.size() - 4) return;
    head_text = std::string_view(m.data).substr(4, n);
    header_end = 4 + n;
  }
  auto j = parse_json(head_text);
  if (!j || !j->is_object()) return;
  // The desk page's click on the application's tray icon, from main's pages alone.
  if (auto tray = j->find("tray"); tray != j->end() && s->label == "main") {
    if (tray->is_string() && (*tray == "left" || *tray == "right"))
      deliver_tray_event({.button = *tray == "left" ? MouseButton::left : MouseButton::right});
    return;
  }
  auto call = j->find("call");
  if (call == j->end() || !call->is_string() || !valid_call_id(call->get_ref<const std::string&>())) return;
  auto answer = answer_on(weak, call->get<std::string>());
  auto cmd = j->find("cmd");
  if (cmd == j->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return answer(fail_text("a call names its command"));
  // The token must still be good, as for every call over HTTP.
  auto who = binding_of(s->token);
  if (!who) return answer(fail_text("unauthorized"));
  Payload payload;
  if (m.binary) {
    BytesPayload bytes{std::move(m.data)};
    bytes.bytes.erase(0, header_end);
    if (auto args = j->find("args"); args != j->end() && !args->is_null()) {
      if (!args->is_object()) return answer(fail_text("invalid call arguments"));
      bytes.args = std::move(*args);
    }
    payload = std::move(bytes);
  } else if (auto p = j->find("payload"); p != j->end()) {
    payload = std::move(*p);
  } else {
    payload = Json::object();
  }
  app_->invoke(Invoke{cmd->get<std::string>(), std::move(payload), std::move(who->label), origin,
                      Responder(std::move(answer))});
}

std::string HeadlessBackend::window_record(const HeadlessWindow& w, std::string_view state) const {
  if (state == "closed") return to_compact(OrderedJson{{"window", {{"label", w.label()}, {"state", state}}}});
  auto url = window_url(w.label());
  if (!url) return {};
  const auto [width, height] = w.logical_size();
  const WindowConfig& c = w.config();
  return to_compact(OrderedJson{{"window",
                          {{"label", c.label},
                           {"state", state},
                           {"url", *url},
                           {"title", c.title},
                           {"width", pixels(width)},
                           {"height", pixels(height)},
                           {"visible", w.visible()},
                           {"decorations", c.decorations},
                           {"transparent", c.transparent}}}});
}

std::vector<std::string> HeadlessBackend::window_records() const {
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lk(tokens_mu_);
    for (const auto& b : bindings_) {
      if (!b.attached) continue;
      if (auto w = b.window.lock(); w && !w->closed()) windows.push_back(std::move(w));
    }
  }
  std::vector<std::string> out;
  for (const auto& w : windows) {
    if (auto r = window_record(*w, "created"); !r.empty()) out.push_back(std::move(r));
  }
  return out;
}

void HeadlessBackend::push_to_mains(const std::string& record) {
  if (record.empty()) return;
  std::vector<std::shared_ptr<Stream>> mains;
  {
    std::lock_guard lk(streams_mu_);
    for (auto& [id, s] : streams_) {
      if (s->label == "main") mains.push_back(s);
    }
  }
  for (auto& s : mains) s->push(record);
}

void HeadlessBackend::keep_storage(std::shared_ptr<http::Exchange> ex) {
  auto who = caller(ex->head());
  if (!who) return ex->respond(text_response(401, "unauthorized"));
  if (!own_pages(*who)) return ex->respond(text_response(403, "this page keeps no storage here"));
  if (!storage_) return ex->respond(text_response(404, "no storage is kept"));
  auto batch = parse_json(ex->body());
  if (!batch) return ex->respond(text_response(400, "invalid JSON body: " + batch.error()));
  // A write to the file: off the bridge's threads.
  app_->runtime().spawn_blocking([ex, store = storage_, batch = std::move(*batch)] {
    auto st = store->apply(batch);
    ex->respond(st ? text_response(204, {}) : text_response(400, st.error()));
  });
}

void HeadlessBackend::serve_asset(std::shared_ptr<http::Exchange> ex) {
  const http::RequestHead& head = ex->head();
  auto who = query_binding(head.query);
  if (!who) return ex->respond(text_response(401, "unauthorized"));
  if (std::string_view origin = head.header("origin"); !origin.empty() && origin != (who->origin.empty() ? own_origin() : who->origin))
    return ex->respond(text_response(403, "origin not allowed for this window"));
  std::string path = head.path.substr(kAssetPrefix.size());  // percent-decoded by the server
  if (!options_.asset_access || path.find('\0') != std::string::npos)
    return ex->respond(text_response(403, "forbidden path: " + path));
  app_->runtime().spawn_blocking([ex, access = options_.asset_access, label = who->label, path = std::move(path)] {
    auto file = access(label, path);
    if (!file) return ex->respond(text_response(403, file.error()));
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return ex->respond(text_response(404, "not found"));
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return ex->respond(text_response(500, "cannot read the file"));
    http::Response res;
    res.content_type = mime_for(*file);
    // A page or picture file runs no script with the bridge's origin.
    res.headers = {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};
    res.body = std::move(bytes);
    ex->respond(std::move(res));
  });
}

void HeadlessBackend::serve_page(std::shared_ptr<http::Exchange> ex) {
  if (ex->head().path == "/") {
    http::Response res;
    res.content_type = "text/html; charset=utf-8";
    res.headers = {{"Cache-Control", "no-store"}, {"Content-Security-Policy", desk_page_policy()}};
    res.body = std::string(desk_page());
    return ex->respond(std::move(res));
  }
  std::string rel = ex->head().path.substr(1);
  const auto& cfg = app_->config();
  AssetLookup found = find_page(cfg.assets.get(), cfg.pages_dir, "/" + rel);
  switch (found.status) {
    case AssetLookup::Status::found: {
      http::Response res;
      res.content_type = std::move(found.mime);
      if (auto p = cfg.asset_policies.find("/" + rel); p != cfg.asset_policies.end())
        res.headers.emplace_back("Content-Security-Policy", p->second);
      if (!res.content_type.starts_with("text/html")) {
        res.body = std::move(found.bytes);
        return ex->respond(std::move(res));
      }
      res.body = with_init_scripts(found.bytes, cfg.init_scripts);
      // The kept local storage, for the application's pages asked for with their token only.
      if (auto who = storage_ ? query_binding(ex->head().query) : std::nullopt; who && own_pages(*who)) {
        res.body = with_storage_snapshot(res.body, storage_->snapshot());
        res.headers.emplace_back("Cache-Control", "no-store");
      }
      return ex->respond(std::move(res));
    }
    case AssetLookup::Status::damaged:
      log::error(fmt::format("[Assets] cannot serve {}: {}", log::quoted("/" + rel), found.error));
      return ex->respond(text_response(500, "asset damaged"));
    case AssetLookup::Status::missing:
      break;
  }
  ex->respond(text_response(404, "not found"));
}

void HeadlessBackend::run_loop(const std::function<void()>& on_ready) {
  loop_thread_ = std::this_thread::get_id();
  auto guard = boost::asio::make_work_guard(loop_);
  if (options_.handle_signals && !signals_)
    signals_ = std::make_unique<boost::asio::signal_set>(loop_, SIGINT, SIGTERM);
  if (signals_) {
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec && app_) app_->exit(0);
    });
  }
  // Setup runs before any work that was posted while the loop was starting.
  on_ready();
  loop_.run();
  if (signals_) {
    boost::system::error_code ignored;
    signals_->cancel(ignored);
    signals_.reset();
  }
  {
    std::lock_guard lk(loop_mu_);
    loop_ended_ = true;
  }
  // Work still queued is dropped: running it lets each wrapper destroy its task unrun.
  loop_.restart();
  loop_.poll();
  loop_thread_ = std::thread::id{};
}

void HeadlessBackend::post(std::function<void()> f) {
  std::unique_lock lk(loop_mu_);
  if (loop_ended_) {
    lk.unlock();
    return;  // f is destroyed here, outside the lock
  }
  boost::asio::post(loop_, [this, f = std::move(f)] {
    if (!loop_ended_) f();
  });
}

void HeadlessBackend::stop() { loop_.stop(); }

bool HeadlessBackend::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void HeadlessBackend::shutdown() {
  std::call_once(shutdown_once_, [this] {
    std::map<std::string, std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lk(streams_mu_);
      streams_closed_ = true;
      streams.swap(streams_);
    }
    for (auto& [id, s] : streams) s->close();
    if (server_) server_->stop();
  });
}

std::size_t HeadlessBackend::connections() const { return server_ ? server_->connections() : 0; }

// A new window gets a token of its own; one made again under a label takes a fresh token, and the
// old one stops working. Only main's token is made beforehand.
Result<std::shared_ptr<Window>> HeadlessBackend::create_window(const WindowConfig& config) {
  auto w = std::make_shared<HeadlessWindow>(config, next_window_id_++);
  w->on_closed([this](HeadlessWindow& closed) {
    push_to_mains(window_record(closed, "closed"));
    if (app_) app_->window_destroyed(closed);
  });
  w->on_change([this](HeadlessWindow& changed, std::string_view state) { push_to_mains(window_record(changed, state)); });
  {
    std::lock_guard lk(tokens_mu_);
    auto it = std::ranges::find(bindings_, config.label, &Binding::label);
    if (it != bindings_.end() && it->label == "main" && !it->attached) {
      it->window = w;
      it->attached = true;
      it->origin = origin_of(config.url);
    } else {
      if (it != bindings_.end()) bindings_.erase(it);
      bindings_.push_back({random_token(), config.label, origin_of(config.url), w, true});
    }
  }
  // The main window's pages learn of the new window (the desk page or a harness opens its page).
  push_to_mains(window_record(*w, "created"));
  return w;
}

Result<std::shared_ptr<TrayIcon>> HeadlessBackend::create_tray(TrayConfig config) {
  if (!tray_failure_.empty()) return fail_text(tray_failure_);
  auto t = std::make_shared<HeadlessTray>(std::move(config));
  bool first = false;
  {
    std::lock_guard lk(trays_mu_);
    if (!tray_) {
      tray_ = t;  // the application's
      first = true;
    }
    trays_.push_back(t);
  }
  if (first) {
    // The desk page shows the application's icon, for there is no tray in a browser.
    t->on_change([this] { push_to_mains(tray_record()); });
    push_to_mains(tray_record());
  }
  return t;
}

std::string HeadlessBackend::tray_record() const {
  std::shared_ptr<HeadlessTray> t;
  {
    std::lock_guard lk(trays_mu_);
    t = tray_;
  }
  if (!t) return {};
  const auto shown = t->shown();
  if (shown.removed) return R"({"tray":null})";
  return to_compact(OrderedJson{
      {"tray", {{"icon", icon_source(shown.icon)}, {"tooltip", shown.tooltip}, {"visible", shown.visible}}}});
}

std::vector<std::shared_ptr<HeadlessTray>> HeadlessBackend::trays() const {
  std::lock_guard lk(trays_mu_);
  return trays_;
}


void HeadlessBackend::deliver_tray_event(const TrayEvent& ev) {
  post([this, ev] {
    if (tray_) tray_->click(ev);
  });
}

void HeadlessBackend::push_all(const std::string& text) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(streams_mu_);
    for (auto& [id, s] : streams_) streams.push_back(s);
  }
  for (auto& s : streams) s->push(text);
}

void HeadlessBackend::push_to(std::string_view label, const std::string& text) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(streams_mu_);
    for (auto& [id, s] : streams_) {
      if (s->label == label) streams.push_back(s);
    }
  }
  for (auto& s : streams) s->push(text);
}

void HeadlessBackend::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (options_.keep_emitted) record_emitted(std::string(label) + ">" + std::string(event), payload);
  push_to(label, event_text(event, to_compact(payload)));
}

// "http://<host>:<port>", compared piece by piece: the access check runs it on every call.
bool HeadlessBackend::is_own_origin(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  origin.remove_prefix(scheme.size());
  if (!origin.starts_with(options_.host)) return false;
  origin.remove_prefix(options_.host.size());
  if (!origin.starts_with(':')) return false;
  origin.remove_prefix(1);
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port_);
  return ec == std::errc() && origin == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

Result<std::vector<MonitorInfo>> HeadlessBackend::monitors() const { return std::vector<MonitorInfo>{headless_monitor()}; }

// The pointer belongs to the browser that shows the pages.
Result<PhysicalPosition> HeadlessBackend::cursor_position() const { return fail_text("browser mode has no pointer position"); }

void HeadlessBackend::record_emitted(std::string_view event, Json payload) {
  if (!options_.keep_emitted) return;
  std::lock_guard lk(emitted_mu_);
  emitted_.emplace_back(std::string(event), std::move(payload));
}

void HeadlessBackend::emit(std::string_view event, const Json& payload) {
  if (options_.keep_emitted) record_emitted(event, payload);  // no copy of the payload otherwise
  push_all(event_text(event, to_compact(payload)));
}

void HeadlessBackend::emit_ordered(std::string_view event, const OrderedJson& payload) {
  if (options_.keep_emitted) record_emitted(event, Json(payload));
  push_all(event_text(event, to_compact(payload)));
}

std::vector<std::pair<std::string, Json>> HeadlessBackend::emitted() const {
  std::lock_guard lk(emitted_mu_);
  return emitted_;
}

Result<ProgressChannelPtr> HeadlessBackend::channel(const Json& reference, std::string_view window) {
  if (!reference.is_string()) return fail_text("invalid channel reference");
  const std::string& ref = reference.get_ref<const std::string&>();
  if (!ref.starts_with(kChannelPrefix)) return fail_text("invalid channel reference");
  std::string_view rest = std::string_view(ref).substr(kChannelPrefix.size());
  const std::string stream_id(rest.substr(0, rest.find(':')));
  std::weak_ptr<Stream> stream;
  {
    std::lock_guard lk(streams_mu_);
    if (auto it = streams_.find(stream_id); it != streams_.end()) {
      // A channel reaches only the pages of the window that made it.
      if (it->second->label != window) return fail_text("invalid channel reference");
      stream = it->second;
    }
  }
  // A channel whose stream is already gone is still a channel: its sends fail, so a job stops.
  return std::make_shared<StreamChannel>(stream, ref);
}

}  // namespace orbitane::shell
