/*
 * Blocking helpers for the gateway tests: one waits for the session store's callback and returns
 * the path it gives, the other exchanges bare bytes over a socket, so a test need not send
 * well-formed HTTP.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "gateway_fixture.hpp"
#include "sessions/commands.hpp"
#include "support/loopback.hpp"

namespace orbitane::gateway {

std::filesystem::path make_session(Runtime& rt, const std::filesystem::path& root, const std::string& id) {
  std::promise<Result<Json>> p;
  auto f = p.get_future();
  // The callback fills a local promise by reference, so f.get() has to wait for it here; a failure
  // is rethrown to the caller.
  sessions::init_chat_dir(rt, id, true, root.string(), [&p](Result<Json> r) { p.set_value(std::move(r)); });
  auto r = f.get();
  if (!r) throw std::runtime_error(r.error());
  return std::filesystem::path(r->get<std::string>());
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  int fd = test::connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that would end the test
    // process. Whatever was answered is still read below.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // The limit covers the whole reply, not each read: 1000 ms into a 3000 ms limit, poll waits at
    // most 2000 ms more.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orbitane::gateway
