#pragma once
// The gateway's HTTP server: cpp-httplib's request parsing, routing and response writing over a
// connection loop of our own, which
//  - gives each connection a thread from a pool that grows with the connections (an event stream
//    holds its thread for its whole life, so a fixed pool would starve short requests),
//  - caps every request body as it is read, chunked ones included,
//  - closes a connection whose request body was left unread instead of reading it as the next
//    request,
//  - tells a handler when its client hangs up, also while the handler has nothing to write,
//  - ends every open connection when the server stops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <httplib.h>

#include "core/cancel.hpp"

namespace orbitane::gateway {

class HangupWatcher;

// One client connection, owned by the thread that serves it.
struct Connection {
  explicit Connection(int fd) : fd(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  // Raised when the client hangs up (while a watch is in place) or the server stops.
  CancelToken gone;
  // End the connection after the response now being written (its request body was not read).
  bool close_after = false;
  // The current request's body, counted as it is read: reading more than `budget` bytes fails.
  bool counting = false;
  std::size_t budget = 0;
  std::size_t used = 0;
  bool over_budget = false;
  // The request holds one of the server's turns to read a body.
  bool body_turn = false;
};

class HttpServer final : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
    std::chrono::milliseconds keep_alive_timeout{5000};
    std::size_t keep_alive_max = 100;  // requests served on one connection
    std::size_t body_limit = 2 * 1024 * 1024;
    unsigned max_connections = 1024;
    unsigned max_bodies = 16;  // request bodies read at the same time
  };

  explicit HttpServer(Limits limits);
  ~HttpServer() override;

  // The connection whose request the calling thread answers (route handlers, content providers,
  // the pre-routing and error handlers all run on it), or null on any other thread.
  static Connection* current();

  // While the returned guard lives, `c.gone` is raised as soon as the client closes its side.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : watcher_(std::exchange(o.watcher_, nullptr)), id_(o.id_) {}
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class HttpServer;
    Watch(HangupWatcher* w, std::uint64_t id) : watcher_(w), id_(id) {}
    HangupWatcher* watcher_ = nullptr;
    std::uint64_t id_ = 0;
  };
  Watch watch_hangup(Connection& c);

  const Limits& limits() const { return limits_; }

  // Takes a turn to read the request body of `c`, waiting up to the read time-out while
  // max_bodies others are being read. False: none came free. end_body_turn gives it back (also
  // done when the request ends); both are idempotent.
  bool take_body_turn(Connection& c);
  void end_body_turn(Connection& c);

  // After binding: lets the listening socket queue a burst of connections (the library asks for
  // a backlog of 5, which drops connections that arrive together).
  void widen_backlog();

  // Stops accepting, raises `gone` on and shuts every open connection, then stops the listener.
  // Call once listen_after_bind() runs (is_running()); the listening thread then returns after
  // the connection threads have ended.
  void shutdown();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(Connection& c);

  Limits limits_;
  std::unique_ptr<HangupWatcher> watcher_;
  std::mutex mu_;
  std::set<Connection*> open_;
  bool stopping_ = false;
  std::condition_variable body_freed_;
  unsigned bodies_ = 0;  // turns taken, guarded by mu_
};

}  // namespace orbitane::gateway
