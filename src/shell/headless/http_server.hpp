#pragma once
// A small HTTP/1.1 server for the browser-mode bridge, on Boost.Asio. No thread is held by a
// connection: a request whose answer comes later, an event stream and a slow client cost a socket
// and a little memory, never a worker. Each request is checked on its head alone (so a refused
// request's body is never read), its body is read within a size and a time limit, and a client
// that does not finish its head in time is disconnected.
//
// Thread-safe where said; the handlers run on the server's threads and must not block.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orbitane::shell::http {

// "%XX" escapes decoded; none for a malformed escape or an escaped NUL.
std::optional<std::string> percent_decoded(std::string_view text);

struct Limits {
  std::size_t max_head = 64 * 1024;             // request line and headers
  std::size_t max_body = 64 * 1024 * 1024;      // answered 413 beyond
  std::chrono::milliseconds head_time{10'000};  // from waiting for a request to the end of its head
  std::chrono::milliseconds body_time{60'000};  // to read the whole body
  std::chrono::milliseconds ping_time{15'000};  // an event stream's keep-alive comment
  std::size_t max_stream_backlog = 64 * 1024 * 1024;  // bytes an event stream may hold unsent
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::string query;   // after "?", as sent
  bool keep_alive = true;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

  // The first value of header `name` (lower case); empty when absent.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool close = false;  // end the connection after this response
};

// Where an event stream's frames go. Thread-safe.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues `data` as one event ("data: <data>\n\n"). False once the stream has ended (the page
  // left, the backlog limit was passed, or the server stopped).
  virtual bool push(std::string data) = 0;
  // Ends the stream after what is queued.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

// One request whose body has been read. Answer it exactly once, from any thread: respond() or
// stream(). Later answers are ignored; an exchange dropped unanswered is answered 500.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const RequestHead& head() const = 0;
  virtual std::string& body() = 0;
  virtual void respond(Response response) = 0;
  // Answers 200 "text/event-stream" and keeps the connection for events; `on_end` runs once when
  // the stream ends, whoever ends it.
  virtual std::shared_ptr<EventSink> stream(std::function<void()> on_end) = 0;
};

struct Handler {
  // Called with each request head before its body is read: a response refuses the request (its
  // body is never read and the connection closes); nothing lets it go on.
  std::function<std::optional<Response>(const RequestHead&)> check;
  // Called with the whole request.
  std::function<void(std::shared_ptr<Exchange>)> handle;
};

class Server {
 public:
  // Listens on host:port (0: any free port) with the system's largest backlog; the address is
  // not shared with other sockets (no SO_REUSEPORT). Error: the address cannot be used (taken,
  // not local, out of range). `threads` serve all connections.
  static Result<std::unique_ptr<Server>> listen(const std::string& host, int port, Limits limits, Handler handler,
                                                unsigned threads = 2);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Closes the listener and every connection, ends every stream and joins the threads.
  // Idempotent; not from a handler.
  void stop();
  // Open connections (for tests).
  std::size_t connections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

}  // namespace orbitane::shell::http
