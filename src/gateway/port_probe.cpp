// What holds the gateway's port before it binds: nothing, a copy of this gateway (which answers its
// health route with its own record), or another program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/unique_fd.hpp"
#include "gateway/chat_server.hpp"

namespace orbitane::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProbeRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// What this gateway's health route answers, byte for byte.
constexpr std::string_view kHealthBody = R"({"status":"ok","version":"0.1.0"})";
constexpr std::size_t kMaxAnswer = 4096;

bool wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// A whole HTTP answer whose status is 200 and whose body is the health record.
bool is_health_answer(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) return false;
  auto head_end = answer.find("\r\n\r\n");
  return head_end != std::string_view::npos && answer.substr(head_end + 4) == kHealthBody;
}

}  // namespace

PortHolder probe_port(const GatewaySettings& settings) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(settings.port);
  if (::inet_pton(AF_INET, settings.host.c_str(), &addr.sin_addr) != 1) return PortHolder::free;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return PortHolder::free;

  // Connect: a refusal, an error or the time-out all mean that nothing listens.
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    if (errno != EINPROGRESS) return PortHolder::free;
    if (!wait(fd.get(), POLLOUT, Clock::now() + settings.probe_connect_timeout)) return PortHolder::free;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return PortHolder::free;
  }

  // Something listens. Ask it for its health answer; whatever else it does, it is not us.
  std::size_t sent = 0;
  auto deadline = Clock::now() + settings.probe_read_timeout;
  while (sent < kProbeRequest.size()) {
    if (!wait(fd.get(), POLLOUT, deadline)) return PortHolder::other;
    ssize_t n = ::send(fd.get(), kProbeRequest.data() + sent, kProbeRequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return PortHolder::other;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[1024];
  while (answer.size() < kMaxAnswer) {
    if (!wait(fd.get(), POLLIN, deadline)) break;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return is_health_answer(answer) ? PortHolder::this_gateway : PortHolder::other;
}

}  // namespace orbitane::gateway
