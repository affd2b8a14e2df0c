/*
 * Plays a chat service over plain HTTP on the loopback address, giving scripted answers. One
 * thread accepts connections and starts a worker for each; the worker reads a request, records it,
 * takes the next answer and carries out its steps in turn. Answers, records, open sockets and the
 * stop flag are shared under mu_, and cv_ wakes both tests waiting for an event and workers in a
 * pause. An answer has to be queued before the request that is to get it.
 */
#include "support/fake_chat_provider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/json.hpp"

namespace orbitane::test {
namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes. MSG_NOSIGNAL turns a connection closed by the
    // client into a plain error instead of a SIGPIPE, which by default ends the program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request (head and a body of declared length). False when the client sent none.
bool read_request(int fd, FakeRequest& req) {
  std::string data;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds limit each silence, not the whole request. Between requests on a kept
    // connection they also limit how long the client may idle.
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::string rest = data.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The target lies between the first and the last space: in `POST /v1/chat HTTP/1.1` they are at
  // 4 and 13, which leaves the 8 characters from 5 on.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // Names are stored in lower case, which is what header() looks up; a repeated header keeps
      // its last value.
      req.headers[lower(h.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  while (rest.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  req.body = rest.substr(0, length);
  return true;
}

}  // namespace

std::string FakeAnswer::delta(std::string_view text) {
  Json event = {{"choices", Json::array({{{"delta", {{"content", std::string(text)}}}, {"index", 0}}})}};
  return "data: " + to_compact(event) + "\n\n";
}

FakeAnswer FakeAnswer::stream(const std::vector<std::string>& texts) {
  FakeAnswer a;
  for (auto& t : texts) a.send(delta(t));
  a.send("data: [DONE]\n\n");
  return a;
}

FakeAnswer FakeAnswer::plain(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.content_type = std::move(content_type);
  a.chunked = false;
  a.send(std::move(body));
  return a;
}

std::string FakeRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeChatProvider::FakeChatProvider() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel chooses a free one and getsockname reads back which. The
  // socket listens before the constructor returns, so a client can connect at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 256) != 0) {
    throw std::runtime_error("fake chat provider: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The socket is listed before its worker can reach finish(), which looks it up there and
      // needs mu_ to do so.
      std::lock_guard lk(mu_);
      ++accepted_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order counts: once the accept thread has been joined no new worker can appear, so workers_
// is walked without the lock. Shutting the sockets down wakes workers that block on them, and mu_
// is free during the joins because each worker takes it to finish.
FakeChatProvider::~FakeChatProvider() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  accept_thread_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string FakeChatProvider::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeChatProvider::answer(FakeAnswer a) {
  std::lock_guard lk(mu_);
  answers_.push_back(std::move(a));
}

// The last queued answer repeats: with A and B queued, the requests get A, B, B and so on. If none
// was ever queued, the stream holds just the closing event.
FakeAnswer FakeChatProvider::next_answer() {
  std::lock_guard lk(mu_);
  if (!answers_.empty()) {
    last_ = answers_.front();
    answers_.pop_front();
  }
  return last_.value_or(FakeAnswer::stream({}));
}

std::vector<FakeRequest> FakeChatProvider::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeChatProvider::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

// Gives the first recorded close, counted from the start of its stall. The entry stays, so a later
// call returns the same one.
std::optional<std::chrono::milliseconds> FakeChatProvider::wait_client_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !closed_after_.empty(); })) return std::nullopt;
  return closed_after_.front();
}

int FakeChatProvider::open_connections() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(open_fds_.size());
}

void FakeChatProvider::keep_alive(bool on) {
  std::lock_guard lk(mu_);
  keep_alive_ = on;
}

int FakeChatProvider::connections_accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

void FakeChatProvider::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Erasing and closing happen under one lock, so the destructor cannot shut down a number that
  // the system has since given to another socket. The caller must not hold mu_.
  auto finish = [&] {
    std::lock_guard lk(mu_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  };
  for (;;) {
    FakeRequest req;
    bool got = read_request(fd, req);
    bool keep = false;
    if (got) {
      // Recorded before any answer is sent, so wait_requests() can return while the client still
      // waits. The keep-alive setting is read afresh for each request.
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      keep = keep_alive_;
      cv_.notify_all();
    }
    if (!got) return finish();

    FakeAnswer a = next_answer();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n{}", a.status,
                                   http::reason_phrase(a.status), a.content_type, keep ? "" : "Connection: close\r\n");
    if (a.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      std::size_t total = 0;
      for (auto& s : a.steps) total += s.kind == FakeStep::send ? s.bytes.size() : 0;
      head += fmt::format("Content-Length: {}\r\n", total);
    }
    head += "\r\n";
    if (!send_all(fd, head)) return finish();
    for (auto& step : a.steps) {
      switch (step.kind) {
        case FakeStep::send: {
          std::string bytes = step.bytes;
          if (auto at = bytes.find("{t}"); step.stamp && at != std::string::npos) {
            bytes.replace(at, 3, std::to_string(Clock::now().time_since_epoch().count()));
          }
          // A chunk starts with its size in hexadecimal: 26 bytes give 1a.
          std::string piece = a.chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : bytes;
          if (!send_all(fd, piece)) return finish();
          break;
        }
        case FakeStep::pause: {
          std::unique_lock lk(mu_);
          // Other notices on cv_ do not shorten the pause, as only stopping_ ends it early; the
          // lock is let go before finish() takes it.
          if (cv_.wait_for(lk, step.wait, [&] { return stopping_; })) {
            lk.unlock();
            return finish();
          }
          break;
        }
        case FakeStep::drop:
          // Cut the connection in the middle of the answer.
          ::shutdown(fd, SHUT_RDWR);
          return finish();
        case FakeStep::stall: {
          auto start = Clock::now();
          for (;;) {
            {
              std::lock_guard lk(mu_);
              if (stopping_) break;
            }
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char c;
            // A peek of 0 means that the other side has closed, while bytes the client has sent
            // stay unread and leave the stall going.
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(fd, &c, 1, MSG_PEEK) <= 0) {
              std::lock_guard lk(mu_);
              closed_after_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
              cv_.notify_all();
              break;
            }
          }
          return finish();
        }
      }
    }
    // The chunk of size zero ends the body, so the client knows on a kept connection where the
    // next answer starts.
    if (a.chunked) send_all(fd, "0\r\n\r\n");
    if (!keep) return finish();
  }
}

}  // namespace orbitane::test
