#include "gateway/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace orbitane::gateway {
namespace {

using Clock = std::chrono::steady_clock;

thread_local Connection* t_current = nullptr;

int poll_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, 1 << 30));
}

// Waits up to `timeout` for `events` on fd, restarting after signals. True when one arrived.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int rc = ::poll(&p, 1, poll_ms(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// The connection as cpp-httplib reads and writes it: buffered reads with a time-out, each read of
// a request body counted against its budget, writes with a time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, const HttpServer::Limits& limits) : c_(c), limits_(limits) {}

  bool is_readable() const override { return begin_ < end_ || wait_for(c_.fd, POLLIN, limits_.read_timeout); }
  // A client that has gone away is not worth writing to, even while its socket still takes bytes.
  bool is_writable() const override {
    return wait_for(c_.fd, POLLOUT, limits_.write_timeout) && !peer_hung_up(c_.fd);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.counting) {
      if (c_.used >= c_.budget) {
        c_.over_budget = true;
        return -1;
      }
      size = std::min(size, c_.budget - c_.used);
    }
    if (begin_ == end_) {
      if (!wait_for(c_.fd, POLLIN, limits_.read_timeout)) return -1;
      ssize_t n;
      do n = ::recv(c_.fd, buf_.data(), buf_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::copy_n(buf_.data() + begin_, n, ptr);
    begin_ += n;
    if (c_.counting) c_.used += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(c_.fd, POLLOUT, limits_.write_timeout)) return -1;
    ssize_t n;
    do n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

  // Waits for the next request to begin (bytes already buffered count).
  bool next_request(std::chrono::milliseconds timeout) const {
    return begin_ < end_ || wait_for(c_.fd, POLLIN, timeout);
  }

 private:
  Connection& c_;
  const HttpServer::Limits& limits_;
  std::array<char, 16 * 1024> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Connection threads: one per connection, taken from the idle ones or started anew up to `max`
// (beyond that, connections wait for a thread). A thread idle for a while ends, except the first
// few.
class ElasticPool final : public httplib::TaskQueue {
 public:
  explicit ElasticPool(unsigned max) : max_(std::max(1u, max)) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (stop_) return;
    reap();
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && running_ < max_) {
      ++running_;
      threads_.emplace_back();
      auto it = std::prev(threads_.end());
      *it = std::thread([this, it] { work(it); });
    } else {
      cv_.notify_one();
    }
  }

  // Lets the threads finish what they serve (and what is queued), then joins them.
  void shutdown() override {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    ended_.wait(lk, [this] { return running_ == 0; });
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    finished_.clear();
  }

 private:
  static constexpr unsigned kKeepIdle = 8;
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lk, kIdleEnd, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      // Queued connections are still served when stopping: each ends quickly once shut.
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      if (stop_ || (!woke && running_ > kKeepIdle)) break;
    }
    --running_;
    finished_.push_back(self);
    ended_.notify_all();
  }

  // Joins threads that have ended. Called with mu_ held.
  void reap() {
    for (auto it : finished_) {
      if (it->joinable()) it->join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  const unsigned max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  unsigned idle_ = 0;
  unsigned running_ = 0;
  bool stop_ = false;
};

}  // namespace

// One thread that raises a connection's token when its client closes its side, for connections
// whose handler may have nothing to write for a long time.
class HangupWatcher {
 public:
  HangupWatcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (ep_ < 0 || wake_ < 0) {
      log::errf("[ChatServer] hang-up watch unavailable: {}", std::strerror(errno));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~HangupWatcher() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  std::uint64_t add(Connection& c) {
    std::lock_guard lk(mu_);
    std::uint64_t id = ++next_id_;
    watched_[id] = &c;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (ep_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second->fd, nullptr);
    watched_.erase(it);
  }

 private:
  void run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) return;
        // An id already removed belongs to a connection that may be gone: ignore it.
        if (auto it = watched_.find(events[i].data.u64); it != watched_.end()) it->second->gone.cancel();
      }
    }
  }

  int ep_;
  int wake_;
  std::mutex mu_;
  std::map<std::uint64_t, Connection*> watched_;
  std::uint64_t next_id_ = 0;
  std::thread thread_;
};

HttpServer::Watch::~Watch() {
  if (watcher_ && id_) watcher_->remove(id_);
}

HttpServer::HttpServer(Limits limits) : limits_(limits), watcher_(std::make_unique<HangupWatcher>()) {
  new_task_queue = [max = limits_.max_connections] { return new ElasticPool(max); };
}

HttpServer::~HttpServer() = default;

Connection* HttpServer::current() { return t_current; }

HttpServer::Watch HttpServer::watch_hangup(Connection& c) {
  std::uint64_t id = watcher_->add(c);
  // A client that left before the watch began would never be reported.
  if (peer_hung_up(c.fd)) c.gone.cancel();
  return Watch(watcher_.get(), id);
}

bool HttpServer::take_body_turn(Connection& c) {
  if (c.body_turn) return true;
  std::unique_lock lk(mu_);
  if (!body_freed_.wait_for(lk, limits_.read_timeout, [this] { return stopping_ || bodies_ < limits_.max_bodies; }) ||
      stopping_) {
    return false;
  }
  ++bodies_;
  c.body_turn = true;
  return true;
}

void HttpServer::end_body_turn(Connection& c) {
  if (!c.body_turn) return;
  c.body_turn = false;
  {
    std::lock_guard lk(mu_);
    --bodies_;
  }
  body_freed_.notify_one();
}

void HttpServer::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

void HttpServer::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    body_freed_.notify_all();
    for (Connection* c : open_) {
      c->gone.cancel();
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  stop();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  Connection c(sock);
  bool serve_it;
  {
    std::lock_guard lk(mu_);
    serve_it = !stopping_;
    if (serve_it) open_.insert(&c);
  }
  if (serve_it) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    t_current = &c;
    serve(c);
    t_current = nullptr;
    std::lock_guard lk(mu_);
    open_.erase(&c);
  }
  if (c.close_after) {
    // The client may still be sending the body we did not read: closing now would answer it with a
    // reset that can overtake our response. Close our side, then drain for a moment.
    ::shutdown(sock, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    std::size_t drained = 0;
    char buf[16 * 1024];
    while (drained < (8u << 20) && Clock::now() < deadline) {
      if (!wait_for(sock, POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) break;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

void HttpServer::serve(Connection& c) {
  ConnectionStream strm(c, limits_);
  for (std::size_t served = 0; served < limits_.keep_alive_max; ++served) {
    if (!strm.next_request(served == 0 ? limits_.read_timeout : limits_.keep_alive_timeout)) return;
    if (c.gone.cancelled()) return;
    bool last = served + 1 == limits_.keep_alive_max;
    bool closed = false;
    c.close_after = false;
    c.counting = false;
    c.used = 0;
    c.over_budget = false;
    bool ok = process_request(strm, last, closed, [this, &c](httplib::Request& req) {
      // The head has been read; what follows is the body.
      if (req.has_header("Content-Length")) {
        c.budget = req.get_header_value<std::uint64_t>("Content-Length");
      } else if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
        c.budget = limits_.body_limit + limits_.body_limit / 2 + 4096;  // room for the chunk framing
      } else {
        // No length and not chunked: the request has no body (rather than one that runs to the
        // end of the connection).
        req.set_header("Content-Length", "0");
        c.budget = 0;
      }
      c.counting = true;
    });
    c.counting = false;
    end_body_turn(c);
    if (!ok || closed || c.close_after || c.gone.cancelled()) return;
  }
}

}  // namespace orbitane::gateway
