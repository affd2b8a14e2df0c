/*
 * Ties a flock to one descriptor: closing it unlocks, and -1 marks an object that owns nothing, as
 * a moved-from one does.
 */
#include "core/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orbitane {

Result<FileLock> FileLock::take(const std::filesystem::path& file, bool exclusive) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot lock {}: {}", file.string(), std::strerror(errno));
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    // close() may change errno, so the reason is saved first.
    int e = errno;
    ::close(fd);
    return fail("cannot lock {}: {}", file.string(), std::strerror(e));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Lets go of the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

}  // namespace orbitane
