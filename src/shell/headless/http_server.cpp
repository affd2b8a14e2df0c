#include "shell/headless/http_server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/log.hpp"

namespace orbitane::shell::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string_view RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

bool RequestHead::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The head as sent: request line, then header lines, each ending in CRLF (a bare LF is taken too).
std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead h;
  auto next_line = [&](std::string_view& line) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.remove_prefix(nl + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return std::nullopt;
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (h.method.empty() || h.target.empty() || h.target[0] != '/') return std::nullopt;
  if (version == "HTTP/1.1") {
    h.keep_alive = true;
  } else if (version == "HTTP/1.0") {
    h.keep_alive = false;
  } else {
    return std::nullopt;
  }
  while (next_line(line)) {
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    h.headers.emplace_back(lower(name), std::string(trim(line.substr(colon + 1))));
  }
  std::string_view target = h.target;
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    h.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  auto path = percent_decoded(target);
  if (!path) return std::nullopt;
  h.path = std::move(*path);
  std::string conn = lower(h.header("connection"));
  if (conn.find("close") != std::string::npos) h.keep_alive = false;
  if (conn.find("keep-alive") != std::string::npos) h.keep_alive = true;
  return h;
}

std::string response_text(const Response& r, bool close, bool with_length) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return out;
}

// What other threads go through to reach a connection: open until the server stops. Once it is
// closed nothing more is queued and no connection is held from outside, so the server can take
// its context (and every connection with it) down. Never taken twice on one thread.
struct Gate {
  std::shared_mutex mu;
  bool open = true;
  // Runs f while the server runs; false (and f not run) once it stopped.
  template <class F>
  bool run(F&& f) {
    std::shared_lock lk(mu);
    if (!open) return false;
    f();
    return true;
  }
};

// The bytes request bodies hold, shared by the connections reading them and the exchanges holding
// them (which may outlive the server).
struct BodyBudget {
  explicit BodyBudget(std::size_t max) : limit(max) {}
  const std::size_t limit;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> peak{0};
  bool take(std::size_t n) {
    std::size_t now = held.load();
    do {
      if (n > limit - now) return false;
    } while (!held.compare_exchange_weak(now, now + n));
    std::size_t p = peak.load();
    while (now + n > p && !peak.compare_exchange_weak(p, now + n)) {
    }
    return true;
  }
  void give(std::size_t n) { held -= n; }
};

// A body's share of the budget, given back when it goes.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(std::shared_ptr<BodyBudget> b) : budget_(std::move(b)) {}
  BodyCharge(BodyCharge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }
  bool add(std::size_t n) {
    if (!budget_->take(n)) return false;
    bytes_ += n;
    return true;
  }
  void release() {
    if (budget_ && bytes_) budget_->give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

// How much of a body is read at a time; its buffer grows by at least this much.
constexpr std::size_t kBodyChunk = 64 * 1024;

// Gives `s` room for exactly `capacity` bytes: reserve() on a string that holds some may round up
// to twice what it held, past what the body can ever need.
void grow_to(std::string& s, std::size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(s);
  s.swap(bigger);
}

bool has_token(std::string_view list, std::string_view token) {
  std::string l = lower(list);
  std::string_view rest = l;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (trim(rest.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string websocket_accept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The head of one frame from the server: final, unmasked, `n` bytes of payload.
std::string ws_frame_head(unsigned char opcode, std::size_t n) {
  std::string f;
  f.reserve(10);
  f += static_cast<char>(0x80 | opcode);
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  return f;
}

std::string ws_frame(unsigned char opcode, std::string_view data) { return ws_frame_head(opcode, data.size()).append(data); }

std::string ws_close_frame(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ws_frame(0x8, std::string_view(payload, 2));
}

}  // namespace

bool is_websocket_upgrade(const RequestHead& head) {
  if (head.method != "GET" || !has_token(head.header("upgrade"), "websocket") ||
      !has_token(head.header("connection"), "upgrade") || head.header("sec-websocket-version") != "13")
    return false;
  auto key = base64::decode_strict(head.header("sec-websocket-key"));
  return key && key->size() == 16;
}

std::optional<std::string> percent_decoded(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    int hi = hex_digit(p[i + 1]), lo = hex_digit(p[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

class Connection;

// The pieces of bytes one write sends in order, none copied into another (empty ones are none).
constexpr std::size_t kParts = 4;
using Parts = std::array<std::string, kParts>;

// Cuts the first `n` bytes off `parts`.
void drop_sent(Parts& parts, std::size_t n) {
  for (auto& p : parts) {
    const std::size_t cut = std::min(n, p.size());
    p.erase(0, cut);
    n -= cut;
  }
}

// One event loop per server thread, each connection on one of them for its whole life: nothing a
// connection does is shared with another thread's loop, so no strand and no hand-off between
// threads. The loops and the acceptor (on the first loop) are taken down by stop(); the
// connections are owned by `conns` and by the handlers queued for them, never from outside
// (exchanges and streams hold them weakly).
struct Server::Impl {
  explicit Impl(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::size_t next_loop = 0;  // on the first loop
  // One per address listened on (a loopback and its twin of the other family), on the first loop.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  Limits limits;
  Handler handler;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<BodyBudget> budget;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable all_closed;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::uint64_t next_id = 1;
  int port = 0;
  std::once_flag stop_once;

  void accept(tcp::acceptor& acceptor);
  void forget(std::uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (conns.empty()) all_closed.notify_all();
  }
};

// One connection. Everything but the stream queue runs on its loop's thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, asio::io_context& loop, tcp::socket socket, std::uint64_t id)
      : srv_(srv),
        gate_(srv->gate),
        loop_(loop.get_executor()),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(loop_),
        frame_timer_(loop_),
        buf_(srv_->limits.max_head),
        id_(id),
        charge_(srv->budget),
        msg_charge_(srv->budget) {}

  void start() {
    asio::post(loop_, [self = shared_from_this()] { self->read_head(); });
  }

  // Only while no server thread runs.
  void close_now() { close(); }

  // The entry points below are for other threads, called only within gate().run().
  void close_soon() {
    asio::post(loop_, [self = shared_from_this()] { self->close(); });
  }
  void post_response(Response r) {
    // An answer given on the connection's own loop (while its request is dispatched) goes out
    // without a hop.
    if (loop_.running_in_this_thread()) return write_response(std::move(r));
    // One given on another thread goes from there as far as the socket takes it at once, so the
    // client hears back without waiting for the loop; the loop writes the rest and reads on. The
    // loop does nothing else with the connection while its request waits for the answer.
    Parts parts;
    bool close_after = false;
    bool direct = false;
    {
      std::lock_guard lk(stream_mu_);
      if (live_ && !writing_ && frames_.empty()) {
        direct = true;
        close_after = r.close || !keep_alive_;
        parts[0] = response_text(r, close_after, true);
        parts[1] = std::move(r.body);
        // A failed socket: what is left fails on the loop too, which then ends the connection.
        if (auto sent = send_now(parts)) drop_sent(parts, *sent);
      }
    }
    if (!direct) {
      asio::post(loop_, [self = shared_from_this(), r = std::move(r)]() mutable { self->write_response(std::move(r)); });
      return;
    }
    asio::post(loop_, [self = shared_from_this(), head = std::move(parts[0]), body = std::move(parts[1]), close_after]() mutable {
      if (self->closed_ || self->responding_) return;
      self->responding_ = true;
      self->write_out(std::move(head), std::move(body), close_after);
    });
  }
  std::shared_ptr<EventSink> begin_stream(std::function<void()> on_end);
  std::shared_ptr<MessageSink> begin_socket(std::function<void(Message)> on_message, std::function<void()> on_end,
                                            std::string accept);
  std::shared_ptr<BodySink> begin_body(Response head, std::function<void()> on_end);
  const std::shared_ptr<Gate>& gate() const { return gate_; }

  // The stream side, guarded by stream_mu_.
  bool push(std::string frame, bool binary = false);
  bool push_joined(std::array<std::string, 3> pieces);
  bool push_chunk(std::string bytes);
  // Queues a frame's parts (empty ones are none) or writes them at once when nothing is ahead.
  bool enqueue(Parts parts);
  void end_stream();
  void finish_body();
  std::size_t backlog() const {
    std::lock_guard lk(stream_mu_);
    return queued_;
  }
  bool stream_closed() const {
    std::lock_guard lk(stream_mu_);
    return stream_closed_;
  }

 private:
  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->close();
    });
  }

  void read_head() {
    if (closed_) return;
    head_ = {};
    drop_body();
    keep_alive_ = false;
    arm(srv_->limits.head_time);
    asio::async_read_until(socket_, buf_, "\r\n\r\n",
                           [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_head(ec, n); });
  }

  void on_head(const error_code& ec, std::size_t n) {
    if (closed_) return;
    timer_.cancel();
    if (ec == asio::error::not_found) return refuse(431, "request head too large");
    if (ec) return close();
    std::string text(static_cast<const char*>(buf_.data().data()), n);
    buf_.consume(n);
    auto h = parse_head(text);
    if (!h) return refuse(400, "malformed request");
    head_ = std::move(*h);
    keep_alive_ = head_.keep_alive;
    if (srv_->handler.check) {
      if (auto r = srv_->handler.check(head_)) {
        r->close = true;
        return write_response(std::move(*r));
      }
    }
    if (head_.has_header("transfer-encoding")) return refuse(411, "a body needs a Content-Length");
    std::size_t length = 0;
    if (auto cl = head_.header("content-length"); !cl.empty()) {
      auto [p, err] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      if (err != std::errc() || p != cl.data() + cl.size()) return refuse(400, "invalid Content-Length");
    }
    if (length > srv_->limits.max_body) return refuse(413, "request body too large");
    // What came with the head belongs to the body first.
    std::size_t have = std::min(length, buf_.size());
    if (!charge_.add(have)) return refuse(503, "too many request bodies at once");
    body_.assign(static_cast<const char*>(buf_.data().data()), have);
    buf_.consume(have);
    if (have == length) return dispatch();
    arm(srv_->limits.body_time);
    read_body(length);
  }

  // Reads the rest of a body a piece at a time, its buffer growing only as bytes come: it waits
  // for bytes before making room for them.
  void read_body(std::size_t length, bool ready = false) {
    if (closed_) return;
    if (body_.size() == length) {
      timer_.cancel();
      return dispatch();
    }
    error_code ec;
    const std::size_t available = socket_.available(ec);
    if (ec) return close();
    if (available == 0 && !ready) {
      socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), length](const error_code& e) {
        if (self->closed_) return;
        if (e) return self->close();
        self->read_body(length, true);
      });
      return;
    }
    // Ready with nothing to read: the read below meets the end (or an error) and closes.
    const std::size_t want = std::min({length - body_.size(), std::max<std::size_t>(available, 1), kBodyChunk});
    if (body_.capacity() < body_.size() + want) {
      const std::size_t before = body_.capacity();
      const std::size_t grown = std::min(length, std::max(body_.size() + want, before * 2));
      if (!charge_.add(grown - before)) {
        timer_.cancel();
        return refuse(503, "too many request bodies at once");
      }
      grow_to(body_, grown);
      // A larger capacity than asked for is counted too.
      if (body_.capacity() > grown && !charge_.add(body_.capacity() - grown)) {
        timer_.cancel();
        return refuse(503, "too many request bodies at once");
      }
    }
    const std::size_t at = body_.size();
    body_.resize(at + want);
    socket_.async_read_some(asio::buffer(body_.data() + at, want),
                            [self = shared_from_this(), at, length](const error_code& e, std::size_t n) {
                              if (self->closed_) return;
                              self->body_.resize(at + n);
                              if (e) return self->close();
                              self->read_body(length);
                            });
  }

  void drop_body() {
    std::string().swap(body_);
    charge_.release();
  }

  // A refused body is read no further: its share of the budget goes back at once, so that bodies
  // still being read can finish rather than being refused behind it.
  void refuse(int status, std::string text) {
    drop_body();
    Response r;
    r.status = status;
    r.body = std::move(text);
    r.close = true;
    write_response(std::move(r));
  }

  void dispatch();

  void write_response(Response r) {
    if (closed_ || responding_) return;
    responding_ = true;
    const bool close_after = r.close || !keep_alive_;
    std::string head = response_text(r, close_after, true);
    write_out(std::move(head), std::move(r.body), close_after);
  }

  // Writes what is left of a response (with responding_ set), then ends the connection or reads
  // the next request.
  void write_out(std::string head, std::string body, bool close_after) {
    if (head.empty() && body.empty()) {
      responding_ = false;
      if (close_after) return close();
      return read_head();
    }
    out_ = std::move(head);
    // Head and body in one gather write: the body is never copied behind the head.
    out_body_ = std::move(body);
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(out_body_)};
    asio::async_write(socket_, bufs, [self = shared_from_this(), close_after](const error_code& ec, std::size_t) {
      self->out_.clear();
      std::string().swap(self->out_body_);
      self->responding_ = false;
      if (ec || close_after) return self->close();
      self->read_head();
    });
  }

  // Writes what is queued, all of it in one gather write; ends the connection once a closed
  // stream drained.
  void pump() {
    if (closed_) return;
    bool done = false;
    {
      std::lock_guard lk(stream_mu_);
      if (writing_) return;
      out_frames_.clear();
      while (!frames_.empty()) {
        out_frames_.push_back(std::move(frames_.front()));
        frames_.pop_front();
      }
      queued_ = 0;
      done = stream_closed_;
      writing_ = !out_frames_.empty();
    }
    if (out_frames_.empty()) {
      if (done) close();
      return;
    }
    out_bufs_.clear();
    for (const auto& f : out_frames_) out_bufs_.push_back(asio::buffer(f));
    asio::async_write(socket_, out_bufs_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      {
        std::lock_guard lk(self->stream_mu_);
        self->writing_ = false;
      }
      self->out_frames_.clear();
      if (ec) return self->close();
      self->pump();
    });
  }

  // Sends what the socket takes at once, without waiting, from the calling thread (with
  // stream_mu_ held, so the socket cannot be closed meanwhile): the bytes sent, none when the
  // socket failed.
  std::optional<std::size_t> send_now(const Parts& parts) {
    std::array<iovec, kParts> iov{};
    std::size_t n = 0;
    for (const auto& p : parts) {
      if (p.empty()) continue;
      iov[n].iov_base = const_cast<char*>(p.data());
      iov[n].iov_len = p.size();
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    for (;;) {
      const ssize_t sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::nullopt;
    }
  }

  void ping() {
    timer_.expires_after(srv_->limits.ping_time);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      {
        std::lock_guard lk(self->stream_mu_);
        if (self->frames_.empty() && !self->stream_closed_) self->frames_.push_back(self->ws_ ? ws_frame(0x9, {}) : ": ping\n\n");
      }
      self->pump();
      self->ping();
    });
  }

  // A page that goes away ends its stream at once: anything read (or the end) closes it.
  void watch_peer() {
    socket_.async_read_some(asio::buffer(peer_byte_, sizeof peer_byte_),
                            [self = shared_from_this()](const error_code&, std::size_t) { self->close(); });
  }


  // ---- WebSocket, after the upgrade: frames from the client, read a piece at a time.
  void ws_read() {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->in_.append(self->piece_.data(), n);
      self->ws_parse();
    });
  }

  // Ends the socket with a close frame carrying `code` once what is queued went out.
  void ws_end(std::uint16_t code) {
    frame_timer_.cancel();
    {
      std::lock_guard lk(stream_mu_);
      if (!stream_closed_) frames_.push_back(ws_close_frame(code));
      stream_closed_ = true;
    }
    pump();
  }

  void ws_parse() {
    std::size_t pos = 0;
    for (;;) {
      if (!frame_.active) {
        std::string_view b(in_);
        b.remove_prefix(pos);
        if (b.size() < 2) break;
        const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
        const unsigned len7 = b1 & 0x7F;
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        // No extension was agreed, and a client masks every frame.
        if ((b0 & 0x70) || !(b1 & 0x80)) return ws_end(1002);
        const std::size_t need = 2 + ext + 4;
        if (b.size() < need) break;
        std::uint64_t len = len7;
        if (ext) {
          len = 0;
          for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
        }
        const unsigned opcode = b0 & 0x0F;
        const bool fin = b0 & 0x80;
        const bool control = opcode & 0x8;
        if (control) {
          if (!fin || len > 125 || (opcode != 0x8 && opcode != 0x9 && opcode != 0xA)) return ws_end(1002);
        } else if (opcode == 0x0) {
          if (!msg_open_) return ws_end(1002);
        } else if (opcode == 0x1 || opcode == 0x2) {
          if (msg_open_) return ws_end(1002);
          msg_open_ = true;
          msg_binary_ = opcode == 0x2;
        } else {
          return ws_end(1002);
        }
        if (!control && len > srv_->limits.max_message - msg_.size()) return ws_end(1009);
        frame_ = {true, fin, control, static_cast<unsigned char>(opcode), len, 0, {}};
        std::memcpy(frame_.mask, b.data() + 2 + ext, 4);
        pos += need;
        ctrl_.clear();
        if (len > 0) {
          frame_timer_.expires_after(srv_->limits.body_time);
          frame_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->close();
          });
        }
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size() - pos, frame_.left));
      std::string& target = frame_.control ? ctrl_ : msg_;
      if (!frame_.control && msg_.capacity() < msg_.size() + take) {
        // The message's buffer grows as its bytes come, counted in the bodies' budget.
        const std::size_t before = msg_.capacity();
        const std::size_t end = msg_.size() + static_cast<std::size_t>(frame_.left);
        const std::size_t grown = std::max(msg_.size() + take, std::min(end, std::max(before * 2, msg_.size() + kBodyChunk)));
        if (!msg_charge_.add(grown - before)) return ws_end(1013);
        grow_to(msg_, grown);
        if (msg_.capacity() > grown && !msg_charge_.add(msg_.capacity() - grown)) return ws_end(1013);
      }
      const std::size_t at = target.size();
      target.append(in_, pos, take);
      for (std::size_t i = 0; i < take; ++i) target[at + i] ^= frame_.mask[(frame_.done + i) & 3];
      pos += take;
      frame_.left -= take;
      frame_.done += take;
      if (frame_.left > 0) break;
      frame_timer_.cancel();
      frame_.active = false;
      if (frame_.control) {
        if (frame_.opcode == 0x8) {
          // The client ends the socket: answer its close, then go.
          std::uint16_t code = 1000;
          if (ctrl_.size() >= 2)
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(ctrl_[0]) << 8) | static_cast<unsigned char>(ctrl_[1]));
          return ws_end(code);
        }
        if (frame_.opcode == 0x9) {
          {
            std::lock_guard lk(stream_mu_);
            if (!stream_closed_) frames_.push_back(ws_frame(0xA, ctrl_));
          }
          pump();
        }
        continue;
      }
      if (!frame_.fin) continue;
      Message m{std::move(msg_), msg_binary_};
      msg_.clear();
      msg_open_ = false;
      if (on_message_) on_message_(std::move(m));
      msg_charge_.release();
      if (closed_) return;
    }
    in_.erase(0, pos);
    ws_read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    frame_timer_.cancel();
    on_message_ = nullptr;
    std::string().swap(msg_);
    msg_charge_.release();
    std::function<void()> on_end;
    {
      // No other thread writes to the socket from here on.
      std::lock_guard lk(stream_mu_);
      live_ = false;
      stream_closed_ = true;
      frames_.clear();
      on_end = std::move(on_end_);
    }
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    drop_body();
    if (on_end) on_end();
    srv_->forget(id_);
  }

  friend class StreamSink;
  friend class ChunkSink;
  Server::Impl* srv_;
  std::shared_ptr<Gate> gate_;
  // The loop the connection lives on: every completion of a read or write runs on it.
  asio::io_context::executor_type loop_;
  tcp::socket socket_;
  const int fd_;  // the socket's, for writes from other threads while live_
  asio::steady_timer timer_;
  asio::steady_timer frame_timer_;  // a WebSocket frame begun must be whole in time
  asio::streambuf buf_;
  std::uint64_t id_;
  RequestHead head_;
  std::string body_;
  BodyCharge charge_;  // what body_ holds
  bool keep_alive_ = false;
  std::string out_;       // a response's head
  std::string out_body_;  // and its body
  std::vector<std::string> out_frames_;  // a stream's pieces being written
  std::vector<asio::const_buffer> out_bufs_;
  bool closed_ = false;
  bool responding_ = false;
  char peer_byte_[1];
  // A WebSocket's reading side, on the loop.
  struct Frame {
    bool active = false, fin = false, control = false;
    unsigned char opcode = 0;
    std::uint64_t left = 0, done = 0;
    unsigned char mask[4];
  };
  std::function<void(Message)> on_message_;
  std::vector<char> piece_;  // sized on the upgrade
  std::string in_;    // read, not yet taken into a frame
  std::string msg_;   // the message being assembled
  std::string ctrl_;  // a control frame's payload
  bool msg_open_ = false, msg_binary_ = false;
  Frame frame_;
  BodyCharge msg_charge_;
  bool ws_ = false;  // under stream_mu_ once set
  // The stream: frames queued from any thread.
  mutable std::mutex stream_mu_;
  std::deque<std::string> frames_;
  std::size_t queued_ = 0;
  std::size_t max_backlog_ = srv_->limits.max_stream_backlog;
  bool stream_closed_ = false;
  bool writing_ = false;  // a write from the loop is under way
  bool live_ = true;      // the socket is open: fd_ may be written from any thread
  bool pump_queued_ = false;  // a pump for streamed pieces is posted and has not run yet
  std::function<void()> on_end_;
};

namespace {

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(const std::shared_ptr<Connection>& c, RequestHead head, std::string body, BodyCharge charge)
      : conn_(c), gate_(c->gate()), head_(std::move(head)), body_(std::move(body)), charge_(std::move(charge)) {}
  ~ExchangeImpl() override {
    if (!answered_.exchange(true)) {
      Response r;
      r.status = 500;
      r.body = "the request was not answered";
      send(std::move(r));
    }
  }
  const RequestHead& head() const override { return head_; }
  std::string& body() override { return body_; }
  void respond(Response response) override {
    if (answered_.exchange(true)) return;
    send(std::move(response));
  }
  std::shared_ptr<EventSink> stream(std::function<void()> on_end) override {
    if (answered_.exchange(true)) return nullptr;
    std::shared_ptr<EventSink> sink;
    gate_->run([&] {
      if (auto c = conn_.lock()) sink = c->begin_stream(std::move(on_end));
    });
    return sink;
  }
  std::shared_ptr<MessageSink> upgrade(std::function<void(Message)> on_message, std::function<void()> on_end) override {
    if (!is_websocket_upgrade(head_)) {
      Response r;
      r.status = 400;
      r.body = "not a WebSocket upgrade";
      r.close = true;
      respond(std::move(r));
      return nullptr;
    }
    if (answered_.exchange(true)) return nullptr;
    std::shared_ptr<MessageSink> sink;
    gate_->run([&] {
      if (auto c = conn_.lock())
        sink = c->begin_socket(std::move(on_message), std::move(on_end), websocket_accept(head_.header("sec-websocket-key")));
    });
    return sink;
  }
  std::shared_ptr<BodySink> stream_body(Response head, std::function<void()> on_end) override {
    if (answered_.exchange(true)) return nullptr;
    std::shared_ptr<BodySink> sink;
    gate_->run([&] {
      if (auto c = conn_.lock()) sink = c->begin_body(std::move(head), std::move(on_end));
    });
    return sink;
  }

 private:
  void send(Response r) {
    gate_->run([&] {
      if (auto c = conn_.lock()) c->post_response(std::move(r));
    });
  }
  std::weak_ptr<Connection> conn_;
  std::shared_ptr<Gate> gate_;
  RequestHead head_;
  std::string body_;
  BodyCharge charge_;  // the body counts until the exchange is answered and gone
  std::atomic<bool> answered_{false};
};

}  // namespace

class StreamSink final : public MessageSink {
 public:
  StreamSink(const std::shared_ptr<Connection>& c) : conn_(c), gate_(c->gate()) {}
  bool push(std::string data) override { return send(std::move(data), false); }
  bool push_binary(std::string data) override { return send(std::move(data), true); }
  bool push_joined(std::array<std::string, 3> pieces) override {
    bool ok = false;
    gate_->run([&] {
      if (auto c = conn_.lock()) ok = c->push_joined(std::move(pieces));
    });
    return ok;
  }
  bool send(std::string data, bool binary) {
    bool ok = false;
    gate_->run([&] {
      if (auto c = conn_.lock()) ok = c->push(std::move(data), binary);
    });
    return ok;
  }
  void close() override {
    gate_->run([&] {
      if (auto c = conn_.lock()) c->end_stream();
    });
  }
  bool closed() const override {
    bool closed = true;
    gate_->run([&] {
      if (auto c = conn_.lock()) closed = c->stream_closed();
    });
    return closed;
  }

 private:
  std::weak_ptr<Connection> conn_;
  std::shared_ptr<Gate> gate_;
};

class ChunkSink final : public BodySink {
 public:
  ChunkSink(const std::shared_ptr<Connection>& c) : conn_(c), gate_(c->gate()) {}
  bool write(std::string bytes) override {
    bool ok = false;
    gate_->run([&] {
      if (auto c = conn_.lock()) ok = c->push_chunk(std::move(bytes));
    });
    return ok;
  }
  void finish() override {
    gate_->run([&] {
      if (auto c = conn_.lock()) c->finish_body();
    });
  }
  void abort() override {
    gate_->run([&] {
      if (auto c = conn_.lock()) c->close_soon();
    });
  }
  bool closed() const override {
    bool closed = true;
    gate_->run([&] {
      if (auto c = conn_.lock()) closed = c->stream_closed();
    });
    return closed;
  }
  std::size_t backlog() const override {
    std::size_t n = 0;
    gate_->run([&] {
      if (auto c = conn_.lock()) n = c->backlog();
    });
    return n;
  }

 private:
  std::weak_ptr<Connection> conn_;
  std::shared_ptr<Gate> gate_;
};

std::shared_ptr<BodySink> Connection::begin_body(Response head, std::function<void()> on_end) {
  {
    std::lock_guard lk(stream_mu_);
    on_end_ = std::move(on_end);
    head.headers.emplace_back("Transfer-Encoding", "chunked");
    frames_.push_front(response_text(head, true, false));
  }
  auto sink = std::make_shared<ChunkSink>(shared_from_this());
  asio::post(loop_, [self = shared_from_this()] {
    self->watch_peer();
    self->pump();
  });
  return sink;
}

bool Connection::push_chunk(std::string bytes) {
  if (bytes.empty()) return !stream_closed();
  return enqueue({fmt::format("{:x}\r\n", bytes.size()), std::move(bytes), "\r\n", {}});
}

bool Connection::enqueue(Parts parts) {
  bool wake = false;
  bool ok = false;
  {
    std::lock_guard lk(stream_mu_);
    if (stream_closed_) return false;
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size();
    if (!writing_ && frames_.empty() && live_) {
      // Nothing is ahead of these bytes: they go from this thread as far as the socket takes
      // them, without a hop to the loop.
      if (auto sent = send_now(parts)) {
        if (*sent == size) return true;
        size -= *sent;
        drop_sent(parts, *sent);
      } else {
        // The socket failed: the loop ends the connection.
        stream_closed_ = true;
        frames_.clear();
      }
    }
    if (!stream_closed_) {
      if (queued_ + size > max_backlog_) {
        // A client that does not read loses its stream rather than growing this process.
        stream_closed_ = true;
        frames_.clear();
      } else {
        queued_ += size;
        for (auto& p : parts) {
          if (!p.empty()) frames_.push_back(std::move(p));
        }
      }
    }
    ok = !stream_closed_;
    // One pump on its way takes every piece queued until it runs.
    wake = !pump_queued_;
    pump_queued_ = true;
  }
  if (wake) {
    asio::post(loop_, [self = shared_from_this()] {
      {
        std::lock_guard lk(self->stream_mu_);
        self->pump_queued_ = false;
      }
      self->pump();
    });
  }
  return ok;
}

void Connection::finish_body() {
  {
    std::lock_guard lk(stream_mu_);
    if (stream_closed_) return;
    frames_.push_back("0\r\n\r\n");
    stream_closed_ = true;
  }
  asio::post(loop_, [self = shared_from_this()] { self->pump(); });
}

std::shared_ptr<EventSink> Connection::begin_stream(std::function<void()> on_end) {
  {
    std::lock_guard lk(stream_mu_);
    on_end_ = std::move(on_end);
    Response r;
    r.content_type = "text/event-stream";
    r.headers = {{"Cache-Control", "no-cache"}};
    frames_.push_front(response_text(r, true, false));
  }
  auto sink = std::make_shared<StreamSink>(shared_from_this());
  asio::post(loop_, [self = shared_from_this()] {
    self->watch_peer();
    self->ping();
    self->pump();
  });
  return sink;
}

std::shared_ptr<MessageSink> Connection::begin_socket(std::function<void(Message)> on_message,
                                                      std::function<void()> on_end, std::string accept) {
  {
    std::lock_guard lk(stream_mu_);
    on_end_ = std::move(on_end);
    ws_ = true;
    frames_.push_front(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
  }
  auto sink = std::make_shared<StreamSink>(shared_from_this());
  asio::post(loop_, [self = shared_from_this(), on_message = std::move(on_message)]() mutable {
    if (self->closed_) return;
    self->on_message_ = std::move(on_message);
    // Whatever the client sent behind its head is the start of its frames.
    self->in_.assign(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
    self->buf_.consume(self->buf_.size());
    self->piece_.resize(kBodyChunk);
    self->ping();
    self->pump();
    self->ws_parse();
  });
  return sink;
}

bool Connection::push(std::string data, bool binary) {
  // A message goes behind its frame's head as it is, never copied into the frame.
  if (ws_) return enqueue({ws_frame_head(binary ? 0x2 : 0x1, data.size()), std::move(data), {}, {}});
  std::string frame;
  frame.reserve(data.size() + 8);
  frame += "data: ";
  for (char c : data) {
    frame += c;
    if (c == '\n') frame += "data: ";
  }
  frame += "\n\n";
  return enqueue({std::move(frame), {}, {}, {}});
}

bool Connection::push_joined(std::array<std::string, 3> pieces) {
  if (!ws_) return push(pieces[0] + pieces[1] + pieces[2]);
  const std::size_t size = pieces[0].size() + pieces[1].size() + pieces[2].size();
  return enqueue({ws_frame_head(0x1, size), std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2])});
}

void Connection::end_stream() {
  {
    std::lock_guard lk(stream_mu_);
    if (ws_ && !stream_closed_) frames_.push_back(ws_close_frame(1000));
    stream_closed_ = true;
  }
  asio::post(loop_, [self = shared_from_this()] { self->pump(); });
}

void Connection::dispatch() {
  auto ex = std::make_shared<ExchangeImpl>(shared_from_this(), std::move(head_), std::move(body_),
                                           std::exchange(charge_, BodyCharge(srv_->budget)));
  if (srv_->handler.handle) {
    srv_->handler.handle(std::move(ex));
  }
}

void Server::Impl::accept(tcp::acceptor& acceptor) {
  // Connections are dealt to the loops in turn; a socket is made on the loop it will live on.
  asio::io_context& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor.async_accept(loop, [self = this, &acceptor, &loop](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<Connection> c;
      {
        std::lock_guard lk(self->mu);
        std::uint64_t id = self->next_id++;
        c = std::make_shared<Connection>(self, loop, std::move(socket), id);
        self->conns[id] = c;
      }
      c->start();
    } else if (ec == asio::error::no_descriptors) {
      // Out of descriptors: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    self->accept(acceptor);
  });
}

namespace {

error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  // SO_REUSEADDR only lets a new listener bind while old connections linger; it never shares a
  // port that is listened on.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// The other loopback of a loopback address: clients that dial "localhost" may try either, so a
// server on one also holds the other, and no local program can answer for it there.
std::optional<asio::ip::address> loopback_twin(const asio::ip::address& a) {
  if (a == asio::ip::address_v4::loopback()) return asio::ip::address(asio::ip::address_v6::loopback());
  if (a == asio::ip::address_v6::loopback()) return asio::ip::address(asio::ip::address_v4::loopback());
  return std::nullopt;
}

// A machine without that family (no IPv6, say) has no twin to hold, and none to squat either.
bool family_missing(const error_code& ec) {
  const int e = ec.value();
  return e == EAFNOSUPPORT || e == EADDRNOTAVAIL || e == EPROTONOSUPPORT;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, int port, Limits limits, Handler handler,
                                               unsigned threads) {
  if (port < 0 || port > 65535) return fail("invalid port {}: a port is a number from 0 to 65535", port);
  auto impl = std::make_shared<Impl>(threads);
  impl->limits = limits;
  impl->budget = std::make_shared<BodyBudget>(limits.max_bodies_held);
  impl->handler = std::move(handler);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid address {}: {}", host, ec.message());
  auto twin = loopback_twin(address);
  // With a free port asked for, the twin's port may be someone else's: a few other ports are tried.
  for (int attempt = 0;; ++attempt) {
    impl->acceptors.clear();
    auto& first = impl->acceptors.emplace_back(std::make_unique<tcp::acceptor>(*impl->loops.front()));
    ec = bind_listener(*first, tcp::endpoint(address, static_cast<unsigned short>(port)));
    if (ec) return fail("cannot listen on {}:{}: {}", host, port, ec.message());
    impl->port = first->local_endpoint().port();
    if (!twin) break;
    auto second = std::make_unique<tcp::acceptor>(*impl->loops.front());
    ec = bind_listener(*second, tcp::endpoint(*twin, static_cast<unsigned short>(impl->port)));
    if (!ec) {
      impl->acceptors.push_back(std::move(second));
      break;
    }
    if (family_missing(ec)) break;
    if (port != 0 || attempt == 8) {
      impl->acceptors.clear();
      return fail("cannot listen on {}:{}: {}", twin->to_string(), impl->port, ec.message());
    }
  }
  for (auto& a : impl->acceptors) impl->accept(*a);
  for (auto& loop : impl->loops) {
    impl->threads.emplace_back([&io = *loop] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          log::errf("[Bridge] connection handler failed: {}", e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

int Server::port() const { return impl_->port; }

std::size_t Server::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

std::size_t Server::body_bytes() const { return impl_->budget->held.load(); }
std::size_t Server::peak_body_bytes() const { return impl_->budget->peak.load(); }

void Server::stop() {
  Impl& m = *impl_;
  std::call_once(m.stop_once, [&] {
    asio::post(*m.loops.front(), [&m] {
      error_code ignored;
      for (auto& a : m.acceptors) a->close(ignored);
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lk(m.mu);
      for (auto& [id, c] : m.conns) open.push_back(c);
    }
    for (auto& c : open) c->close_soon();
    open.clear();
    {
      std::unique_lock lk(m.mu);
      m.all_closed.wait_for(lk, std::chrono::seconds(2), [&] { return m.conns.empty(); });
    }
    {
      std::unique_lock lk(m.gate->mu);
      m.gate->open = false;
    }
    for (auto& loop : m.loops) loop->stop();
    for (auto& t : m.threads) t.join();
    // No thread runs the context now, and nothing more can be queued: close what is left and run
    // down what was queued, so that no handler keeps a connection (and with it the server).
    {
      std::lock_guard lk(m.mu);
      for (auto& [id, c] : m.conns) open.push_back(c);
    }
    for (auto& c : open) c->close_now();
    open.clear();
    m.guards.clear();
    for (auto& loop : m.loops) {
      loop->restart();
      loop->poll();
    }
    // Whatever is still queued goes with the loops, and with it the last connections.
    m.acceptors.clear();
    {
      std::lock_guard lk(m.mu);
      m.conns.clear();
    }
    m.loops.clear();
  });
}

}  // namespace orbitane::shell::http
