#pragma once
// The one HTTP(S) client of the program, on libcurl. Blocking: a call runs the whole exchange on the
// calling thread, so callers on the asynchronous runtime run it on the blocking pool.
//
// What every request gets: TLS verification on (system trust store, plus a CA file only when the
// options name one), only http and https URLs (also for redirects), redirects followed up to a
// limit, a connect time-out, a read time-out that catches a connection which stalls at any point
// after it was made, TCP keep-alive, proxies from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy), and cancellation through a CancelToken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"

struct sockaddr;

namespace orbitane::http {

// The desktop-browser User-Agent that downloads send.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why `url` is not an absolute URL (the parser's message), or none when it is one.
std::optional<std::string> url_error(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view reason_phrase(int status);
// The code and its standard reason phrase, "404 Not Found"; just the code when it has none.
std::string status_text(int status);

// Fixed addresses for host names, as entries "HOST:PORT:ADDRESS" (a request for HOST on PORT
// connects to ADDRESS, without a name lookup; the URL, the Host header and TLS keep the name).
// Set once at start-up from the program's options; every ClientOptions made afterwards starts with
// it. Thread-safe.
void set_host_map(std::vector<std::string> entries);
std::vector<std::string> host_map();
// Whether `entry` has the form "HOST:PORT:ADDRESS" (a port from 1 to 65535, an IPv4 address or an
// IPv6 one in brackets).
bool valid_host_map_entry(std::string_view entry);

struct ClientOptions {
  std::string user_agent = std::string(kBrowserUserAgent);  // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{30'000};  // name lookup, TCP and TLS handshakes
  // No byte received (or sent) for this long, once the connection stands, fails the request: while
  // waiting for the response head as well as inside the body. 0: no limit.
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds total_timeout{0};  // 0: no limit
  std::chrono::seconds tcp_keepalive{120};     // 0: keep-alive probes off
  long max_redirects = 10;                     // 0: redirects are answered, not followed
  bool environment_proxy = true;               // false: never use a proxy
  // A PEM file of certificates trusted on top of the system store (tests trust their own
  // self-signed certificate this way). Empty: the system store only.
  std::filesystem::path extra_ca_file;
  // Entries as for set_host_map.
  std::vector<std::string> resolve = host_map();
  // When set, every connection's address is put to it before the connection is opened; one it
  // refuses is never connected to ("Refused to connect to {address}"). No proxy is used then (a
  // proxy would make the connection for us).
  std::function<bool(const sockaddr*)> admit_address;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is with its length; no Content-Type unless `headers` has one
};

// The head of the final response (after redirects).
struct Response {
  int status = 0;
  Headers headers;                             // in arrival order, names as the server wrote them
  std::optional<std::uint64_t> content_length;  // none when the response declares no length
  std::string url;                              // the address that answered, after redirects

  // The first header of that name (compared without case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Handlers {
  // Called once with the final response's head, before any of its body. Return false to end the
  // exchange there without reading the body (Outcome::End::stopped). May be empty.
  std::function<bool(const Response&)> on_head;
  // Called with each piece of the body, in order; the view is valid during the call only. Return
  // false to end the exchange (Outcome::End::stopped). May be empty: the body is dropped.
  std::function<bool(std::string_view)> on_body;
  // Asked while the exchange waits for more of the response (at least every 50 ms): false ends it
  // there (Outcome::End::stopped). May be empty.
  std::function<bool()> keep_waiting;
};

struct Outcome {
  enum class End {
    complete,   // the whole response was received
    failed,     // the exchange failed; `error` says why, `head` says whether it got a response
    cancelled,  // the cancel token was raised
    stopped,    // a handler returned false
  };
  End end = End::failed;
  bool head = false;  // true once the final response head arrived; `response` is then valid
  Response response;
  std::string error;  // End::failed: the client's description of the failure
  // End::failed: a time-out (connect, read or total), a failure to reach the server or send the
  // request (name lookup, connection, TLS handshake, sending), or anything else.
  enum class Failure { none, timed_out, connection, other };
  Failure failure = Failure::none;
  // End::failed: the request itself cannot work (an unsupported scheme, a malformed URL): trying
  // again cannot mend it.
  bool permanent = false;
};

struct BufferedResponse {
  Response head;
  std::string body;
};

class Client {
 public:
  // Builds a client. Fails when libcurl cannot be set up or the extra CA file cannot be read.
  static Result<std::unique_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request to its end and reports how it ended. Handlers run on the calling thread;
  // an exception thrown by one ends the exchange as failed. The cancel token, when given, is
  // looked at while waiting for the network (at least every 50 ms) and before each handler call.
  // Connections are kept for the next request of this client. One request at a time per client:
  // not safe to call from several threads at once.
  Outcome perform(const Request& request, const Handlers& handlers, const CancelToken* cancel = nullptr);

  // Runs one request and keeps the whole body in memory. Fails with the client's error text when
  // no complete response arrived, or when the body exceeds `max_body` bytes; any status is a
  // success here.
  Result<BufferedResponse> fetch(const Request& request, std::size_t max_body = 16u << 20,
                                 const CancelToken* cancel = nullptr);

  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  Client(ClientOptions options, std::unique_ptr<Impl> impl);
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitane::http
