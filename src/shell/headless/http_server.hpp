#pragma once
// A small HTTP/1.1 server for the browser-mode bridge, on Boost.Asio. No thread is held by a
// connection: a request whose answer comes later, an event stream and a slow client cost a socket
// and a little memory, never a worker. Each request is checked on its head alone (so a refused
// request's body is never read), its body is read within a size and a time limit, and a client
// that does not finish its head in time is disconnected.
//
// Thread-safe where said; the handlers run on the server's threads and must not block.
#include <array>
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
  // Bytes all request bodies may hold at once, from their first byte read until their exchange
  // is answered; a body that would pass it is answered 503. A body's buffer grows as its bytes
  // arrive, so a length declared and never sent costs nothing.
  std::size_t max_bodies_held = 256 * 1024 * 1024;
  std::chrono::milliseconds head_time{10'000};  // from waiting for a request to the end of its head
  std::chrono::milliseconds body_time{60'000};  // to read the whole body
  std::chrono::milliseconds ping_time{15'000};  // an event stream's keep-alive comment
  std::size_t max_stream_backlog = 64 * 1024 * 1024;  // bytes an event stream may hold unsent
  // WebSockets: a message from the client (all its frames) above max_message ends the socket
  // (1009); a frame begun must be whole within body_time. Bodies' budget counts messages too.
  std::size_t max_message = 64 * 1024 * 1024;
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

// A WebSocket's side towards the client: push() sends a text message, push_binary() a binary one.
// Thread-safe; the backlog limit and close() are those of an event stream.
class MessageSink : public EventSink {
 public:
  virtual bool push_binary(std::string data) = 0;
  // Sends one text message made of the pieces in order, without joining them into one text.
  virtual bool push_joined(std::array<std::string, 3> pieces) = 0;
};

// One whole message from a WebSocket's client.
struct Message {
  std::string data;
  bool binary = false;
};

// Whether a head asks to become a WebSocket (GET, "Upgrade: websocket", version 13, a key).
bool is_websocket_upgrade(const RequestHead& head);

// Where a streamed response body goes, sent with chunked framing as it comes. Thread-safe.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Queues `bytes` (nothing for none). False once the body has ended (the client left, the
  // backlog limit was passed, or the server stopped).
  virtual bool write(std::string bytes) = 0;
  // Ends the body properly after what is queued, then the connection.
  virtual void finish() = 0;
  // Cuts the body off: the connection ends without the body's end, so the client sees it broken.
  virtual void abort() = 0;
  virtual bool closed() const = 0;
  // Bytes queued and not yet handed to the socket.
  virtual std::size_t backlog() const = 0;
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
  // Answers 101 and carries WebSocket messages over the connection from then on (a request that
  // is no upgrade is answered 400 and gets nullptr). Each message from the client goes to
  // `on_message`, in order, on a server thread (it must not block); `on_end` runs once when the
  // socket ends, whoever ends it. Pings keep it alive every ping_time.
  virtual std::shared_ptr<MessageSink> upgrade(std::function<void(Message)> on_message, std::function<void()> on_end) = 0;
  // Answers with the status, content type and headers of `head` and a body that follows as it is
  // written (chunked; no keep-alive comments); the connection ends with it. `on_end` runs once
  // when the body ends, whoever ends it (a client that leaves ends it at once).
  virtual std::shared_ptr<BodySink> stream_body(Response head, std::function<void()> on_end) = 0;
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
  // Bytes held by request bodies now, and the most they held at once (for tests).
  std::size_t body_bytes() const;
  std::size_t peak_body_bytes() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

}  // namespace orbitane::shell::http
