/*
 * Accepts loopback connections on a background thread and keeps them open without reading or
 * writing, so that a client meets silence instead of a disconnect.
 */
#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orbitane::test {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
    throw std::runtime_error("silent listener: cannot listen");
  }
  // Binding to port 0 let the kernel choose; this reads back its choice.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the thread notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lk(mu_);
      held_.push_back(c);
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  // Join before closing, as the thread uses fd_ and held_.
  thread_.join();
  for (int c : held_) ::close(c);
  ::close(fd_);
}

}  // namespace orbitane::test
