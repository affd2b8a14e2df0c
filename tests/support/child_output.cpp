/*
 * Gathers a child's output from a descriptor and searches all of it again after each read, so
 * matches may span reads.
 */
#include "support/child_output.hpp"

#include <chrono>

#include <poll.h>
#include <unistd.h>

namespace orbitane::test {

bool ChildOutput::wait_for(const std::regex& re, std::smatch* m) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::smatch local;
  std::smatch& out = m ? *m : local;
  while (std::chrono::steady_clock::now() < deadline) {
    // The match points into buf_, so use it before another call appends to that string.
    if (std::regex_search(buf_, out, re)) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) break;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  return std::regex_search(buf_, out, re);
}

}  // namespace orbitane::test
