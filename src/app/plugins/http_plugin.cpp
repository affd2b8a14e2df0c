/*
 * Runs a page's HTTP requests, each on its own thread, and hands the response back in pieces as
 * the page asks for them. http_fetch checks the settings and the address, registers a Fetch under
 * a resource number and starts run_fetch, which follows redirects itself and feeds the head and
 * body into that Fetch. The page's later calls find the same Fetch by window and number. Whichever
 * side comes first waits: replies are queued until data arrives, and the request's thread is held
 * while too much body lies unread. One mutex in Fetch guards this exchange, and replies are called
 * after it is released.
 */
#include "app/plugins/http_plugin.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/http_client.hpp"
#include "core/utf8.hpp"
#include "gateway/origin.hpp"

namespace orbitane::app::plugins {
namespace {

constexpr std::string_view kPlugin = "http";
constexpr std::string_view kCancelled = "Request cancelled";

// `location` as an absolute address, against the address that answered with it.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  // Searching starts behind "://", so the slash found is the one that begins the path; without
  // one, the whole base counts as the origin.
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  if (location.starts_with('/')) return origin + location;
  std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start);
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

// One request of a page and its response, shared by the thread that runs it and the page's calls.
class Fetch final : public Resource {
 public:
  explicit Fetch(HttpLimits limits) : limits_(limits) {}

  void close() override { cancel(); }

  // Stops the transfer through the token, wakes a body_piece that is holding the thread, and fails
  // every queued reply. A second call does no harm, as the queues are empty by then.
  void cancel() {
    token.cancel();
    std::vector<HttpReply> waiting;
    {
      std::lock_guard lk(mu_);
      if (!cancelled_) cancelled_ = true;
      // Replies are moved out under the lock and called after it. A reply that calls back into
      // this object would otherwise lock the same mutex twice.
      waiting = take_waiters();
    }
    cv_.notify_all();
    for (auto& w : waiting) w(fail_text(std::string(kCancelled)));
  }

  // ---- the request's thread
  void head_arrived(Json head) {
    std::vector<HttpReply> heads;
    {
      std::lock_guard lk(mu_);
      head_ = std::move(head);
      heads.swap(head_waiters_);
    }
    for (auto& h : heads) h(Answer(*head_));
  }
  // Holds the thread while the page has not read what is buffered. False: stop reading.
  bool body_piece(std::string_view piece) {
    HttpReply reader;
    std::string answer;
    {
      std::unique_lock lk(mu_);
      // The test looks at what is already buffered, not at the new piece, so the buffer may pass
      // the limit by one piece. With a limit of 100 and 90 bytes waiting, a piece of 50 is still
      // taken, and the next one waits.
      cv_.wait(lk, [&] { return cancelled_ || buffered_ < limits_.buffer; });
      if (cancelled_) return false;
      buffer_.append(piece);
      buffered_ = buffer_.size();
      if (!readers_.empty()) {
        reader = std::move(readers_.front());
        readers_.pop_front();
        answer = take_piece();
      }
    }
    if (reader) reader(Answer(Bytes{std::move(answer)}));
    return true;
  }
  void finished(std::optional<std::string> error) {
    std::vector<HttpReply> heads;
    std::deque<HttpReply> readers;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      error_ = std::move(error);
      // Once a head has arrived its waiters have been answered, so they are left over only when
      // the request ended without one.
      if (!head_) heads.swap(head_waiters_);
      if (buffer_.empty()) readers.swap(readers_);
    }
    for (auto& h : heads) h(fail_text(error_ ? *error_ : std::string(kCancelled)));
    for (auto& r : readers) answer_end(r);
  }

  // ---- the page's calls
  void send(HttpReply reply) {
    std::unique_lock lk(mu_);
    // The head is copied and kept, so a repeated send gets the same answer, even after the request
    // has ended.
    if (head_) {
      Json h = *head_;
      lk.unlock();
      return reply(Answer(std::move(h)));
    }
    if (cancelled_ || done_) {
      std::string e = cancelled_ ? std::string(kCancelled) : error_.value_or(std::string(kCancelled));
      lk.unlock();
      return reply(fail_text(std::move(e)));
    }
    head_waiters_.push_back(std::move(reply));
  }
  void read(HttpReply reply) {
    std::unique_lock lk(mu_);
    // Cancelling comes before the buffer: bytes still unread are not delivered afterwards.
    if (cancelled_) {
      lk.unlock();
      return reply(fail_text(std::string(kCancelled)));
    }
    if (!buffer_.empty()) {
      std::string piece = take_piece();
      lk.unlock();
      // Taking a piece made room, so the request's thread may be able to go on in body_piece.
      cv_.notify_all();
      return reply(Answer(Bytes{std::move(piece)}));
    }
    // Reached only with an empty buffer, so the page gets every byte that arrived before it learns
    // of the end or of an error.
    if (done_) {
      lk.unlock();
      return answer_end(reply);
    }
    readers_.push_back(std::move(reply));
  }

  CancelToken token;

 private:
  // Needs mu_ held. Takes at most limits_.piece bytes from the front: with 10 buffered and a limit
  // of 4, it returns 4 and leaves 6. buffered_ is brought back in line with the buffer before
  // returning.
  std::string take_piece() {
    std::string piece;
    if (buffer_.size() <= limits_.piece) {
      piece.swap(buffer_);
    } else {
      piece = buffer_.substr(0, limits_.piece);
      buffer_.erase(0, limits_.piece);
    }
    buffered_ = buffer_.size();
    return piece;
  }
  // An empty Bytes answer is how the page recognises a normal end of the body.
  void answer_end(HttpReply& r) {
    if (error_) return r(fail_text(*error_));
    r(Answer(Bytes{}));
  }
  // Needs mu_ held. Leaves both queues empty, so no reply can be called twice.
  std::vector<HttpReply> take_waiters() {
    std::vector<HttpReply> out;
    for (auto& h : head_waiters_) out.push_back(std::move(h));
    head_waiters_.clear();
    for (auto& r : readers_) out.push_back(std::move(r));
    readers_.clear();
    return out;
  }

  HttpLimits limits_;
  // Guards all the fields below except cv_, which does its own locking; limits_ does not change
  // after construction.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Json> head_;
  std::vector<HttpReply> head_waiters_;
  std::deque<HttpReply> readers_;
  std::string buffer_;
  std::size_t buffered_ = 0;
  bool done_ = false, cancelled_ = false;
  std::optional<std::string> error_;
};

// Text is taken as it is, and an array as one byte per number, so [72, 105] becomes "Hi". Negative
// numbers, fractions and values above 255 fail the whole body.
Result<std::string> body_of(const Json& data) {
  if (data.is_null()) return std::string();
  if (data.is_string()) return data.get<std::string>();
  if (data.is_array()) {
    std::string out;
    out.reserve(data.size());
    for (const auto& b : data) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail_text("invalid request body");
      out += static_cast<char>(b.get<std::uint64_t>());
    }
    return out;
  }
  return fail_text("invalid request body");
}

struct Config {
  http::Request request;
  std::chrono::milliseconds connect_timeout{30'000};
  long redirects = 10;
};

// A missing url, or headers or data of the wrong shape, fail the call. A method, connectTimeout or
// maxRedirections of the wrong type is passed over and the default stays.
Result<Config> config_of(const Json& c, const HttpLimits& limits) {
  if (!c.is_object()) return fail_text("invalid clientConfig");
  Config out;
  out.redirects = limits.default_redirects;
  auto url = c.find("url");
  if (url == c.end() || !url->is_string()) return fail_text("invalid clientConfig: no url");
  out.request.url = url->get<std::string>();
  if (auto m = c.find("method"); m != c.end() && m->is_string()) out.request.method = m->get<std::string>();
  for (char ch : out.request.method) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) return fail("invalid HTTP method {}", out.request.method);
  }
  if (auto h = c.find("headers"); h != c.end() && !h->is_null()) {
    // [[name, value]...], or an object of names.
    Json pairs = Json::array();
    if (h->is_object()) {
      for (const auto& [k, v] : h->items()) pairs.push_back(Json::array({k, v}));
    } else if (h->is_array()) {
      pairs = *h;
    } else {
      return fail_text("invalid clientConfig: headers");
    }
    for (const auto& pair : pairs) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return fail_text("invalid clientConfig: headers");
      std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      // Name and value are joined just to test both in one pass. A line break would end the header
      // early and let the rest be read as another header.
      for (char ch : name + value) {
        if (ch == '\r' || ch == '\n' || ch == '\0') return fail_text("invalid header: a line break or NUL in a header");
      }
      out.request.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto d = c.find("data"); d != c.end() && !d->is_null()) {
    auto body = body_of(*d);
    if (!body) return std::unexpected(body.error());
    out.request.body = std::move(*body);
  }
  if (auto t = c.find("connectTimeout"); t != c.end() && t->is_number_unsigned())
    out.connect_timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
  // Capped at 50, so 200 becomes 50. With 0 no redirect is followed and the page receives the
  // redirect response itself.
  if (auto r = c.find("maxRedirections"); r != c.end() && r->is_number_unsigned())
    out.redirects = static_cast<long>(std::min<std::uint64_t>(r->get<std::uint64_t>(), 50));
  return out;
}

bool is_gateway_url(std::string_view url, std::uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The port must be written out: without it the address is port 80, not the gateway.
  if (authority.find('@') != std::string_view::npos || !authority.ends_with(":" + std::to_string(port))) return false;
  return gateway::is_own_host(authority, port);
}

// The key goes with a request for the gateway only; a header of that name from the page never.
void mark_for_gateway(http::Request& request, const std::optional<OwnGateway>& gateway) {
  const std::string_view name = gateway::kGatewayKeyHeader;
  // The request is reused for each redirect, so this also removes the key added for the previous
  // address. A redirect from the gateway to another host therefore does not carry it along.
  std::erase_if(request.headers, [&](const auto& h) {
    return h.first.size() == name.size() && std::equal(name.begin(), name.end(), h.first.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
  if (gateway && !gateway->key.empty() && is_gateway_url(request.url, gateway->port)) {
    request.headers.emplace_back(std::string(name), gateway->key);
  }
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Runs on a thread of its own until the response ends, fails or is cancelled.
void run_fetch(const std::shared_ptr<Fetch>& f, Config cfg, std::shared_ptr<const context::Authority> authority,
               context::ScopeSet scopes, std::uint32_t rid, std::optional<OwnGateway> gateway) {
  http::ClientOptions o;
  o.user_agent.clear();
  o.max_redirects = 0;  // followed below, each address checked
  o.connect_timeout = cfg.connect_timeout;
  o.read_timeout = std::chrono::milliseconds(0);  // a page may pause reading; it cancels instead
  auto client = http::Client::create(o);
  if (!client) return f->finished(client.error());
  long redirects = 0;
  while (true) {
    std::optional<std::string> next;
    http::Handlers h;
    h.on_head = [&](const http::Response& r) {
      // With a limit of 2, two redirects are followed and a third is handed to the page as an
      // ordinary response. The same happens to a redirect without a location header.
      if (is_redirect(r.status) && redirects < cfg.redirects) {
        if (auto loc = r.header("location")) {
          next = resolve_location(r.url.empty() ? cfg.request.url : r.url, std::string(*loc));
          return false;
        }
      }
      // Pairs in an array keep repeated names such as set-cookie, which an object would merge.
      // Header bytes need not be valid UTF-8, hence the lossy conversion.
      Json headers = Json::array();
      for (const auto& [k, v] : r.headers) headers.push_back(Json::array({utf8::lossy(k), utf8::lossy(v)}));
      f->head_arrived(Json{{"status", r.status},
                           {"statusText", std::string(http::reason_phrase(r.status))},
                           {"headers", std::move(headers)},
                           {"url", r.url.empty() ? cfg.request.url : r.url},
                           {"rid", rid}});
      return true;
    };
    h.on_body = [&](std::string_view piece) { return f->body_piece(piece); };
    mark_for_gateway(cfg.request, gateway);
    http::Outcome out = (*client)->perform(cfg.request, h, &f->token);
    // Looked at before out.end, because on_head stopped this transfer on purpose and the page must
    // not see that as an end.
    if (next) {
      ++redirects;
      // Each new address must pass the same scope check as the first, or a permitted host could
      // lead the request to one outside the scopes.
      if (auto st = authority->permit_url(kPlugin, scopes, *next); !st) return f->finished(st.error());
      const int status = out.head ? out.response.status : 302;
      // A 303, or a 301 or 302 after a POST, goes on as a GET without a body; 307 and 308 repeat
      // the method and body unchanged.
      if (status == 303 || ((status == 301 || status == 302) && cfg.request.method == "POST")) {
        cfg.request.method = "GET";
        cfg.request.body.reset();
      }
      cfg.request.url = std::move(*next);
      continue;
    }
    switch (out.end) {
      case http::Outcome::End::complete: return f->finished(std::nullopt);
      case http::Outcome::End::failed: return f->finished(out.error);
      case http::Outcome::End::cancelled:
      // Stopped without a redirect means body_piece returned false, which it does only after a
      // cancel.
      case http::Outcome::End::stopped: return f->finished(std::string(kCancelled));
    }
    return;
  }
}

}  // namespace

Result<std::uint32_t> http_fetch(Runtime& runtime, const context::Authority& authority, context::ScopeSet scopes,
                                 Resources& resources, std::string_view window, const Json& client_config,
                                 const HttpLimits& limits, std::optional<OwnGateway> gateway) {
  auto cfg = config_of(client_config, limits);
  if (!cfg) return std::unexpected(cfg.error());
  // Nothing connects before the address is admitted.
  if (auto st = authority.permit_url(kPlugin, scopes, cfg->request.url); !st) return std::unexpected(st.error());
  auto f = std::make_shared<Fetch>(limits);
  // Registered before the thread starts, because the head sent to the page carries this number. If
  // the thread cannot be started, the entry is closed again.
  const std::uint32_t rid = resources.add(window, f);
  // The authority lives as long as the application; the job keeps its own reference to it.
  std::shared_ptr<const context::Authority> keep(std::shared_ptr<const context::Authority>{}, &authority);
  if (!runtime.spawn_long([f, cfg = std::move(*cfg), keep, scopes, rid, gateway = std::move(gateway)]() mutable {
        run_fetch(f, std::move(cfg), keep, scopes, rid, std::move(gateway));
      })) {
    (void)resources.close(window, rid);
    return fail_text("the request could not be started");
  }
  return rid;
}

void http_fetch_send(Resources& resources, std::string_view window, std::uint32_t rid, HttpReply reply) {
  auto f = resources.get<Fetch>(window, rid);
  if (!f) return reply(std::unexpected(f.error()));
  (*f)->send(std::move(reply));
}

void http_fetch_read_body(Resources& resources, std::string_view window, std::uint32_t rid, HttpReply reply) {
  auto f = resources.get<Fetch>(window, rid);
  if (!f) return reply(std::unexpected(f.error()));
  (*f)->read(std::move(reply));
}

Status http_fetch_cancel(Resources& resources, std::string_view window, std::uint32_t rid) {
  auto f = resources.get<Fetch>(window, rid);
  // The lookup as a Fetch comes first, so a number that fails it is answered with an error and
  // nothing is closed.
  if (!f) return std::unexpected(f.error());
  return resources.close(window, rid);
}

// Giving up the body ends the whole request, as both share one resource.
Status http_fetch_cancel_body(Resources& resources, std::string_view window, std::uint32_t rid) {
  return http_fetch_cancel(resources, window, rid);
}

}  // namespace orbitane::app::plugins
