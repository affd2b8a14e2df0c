/*
 * Repeats write(2) on the unwritten remainder, so an error can come after part of the buffer has
 * gone out.
 */
#include "core/fd_write.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace orbitane {

Status write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail_text(std::strerror(errno));
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace orbitane
