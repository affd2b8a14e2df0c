#include "sessions/staged_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uuid.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

std::unexpected<std::string> errno_failure(int e) { return fail_text(std::strerror(e)); }

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Errors by which open(O_TMPFILE) says the file system (or kernel) has no unnamed files.
bool no_unnamed_files(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

}  // namespace

Result<StagedFile> StagedFile::create(const fs::path& dir, mode_t mode, bool unnamed) {
  if (unnamed) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile(fd, {});
    if (!no_unnamed_files(errno)) return errno_failure(errno);
  }
  for (int tries = 0; tries < 16; ++tries) {
    fs::path temp = dir / (".orbitane-staged-" + uuid_v4());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return StagedFile(fd, std::move(temp));
    if (errno != EEXIST) return errno_failure(errno);
  }
  return errno_failure(EEXIST);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), temp_(std::move(o.temp_)), published_(o.published_) {
  o.temp_.clear();
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status StagedFile::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Status StagedFile::copy_from(int from) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    if (auto s = write_all(std::string_view(buf, static_cast<std::size_t>(n))); !s) return s;
  }
}

Status StagedFile::flush() {
  if (::fsync(fd_) != 0) return errno_failure(errno);
  return {};
}

Result<bool> StagedFile::publish(const fs::path& target) {
  if (published_) return fail_text("already published");
  int rc;
  if (temp_.empty()) {
    // The descriptor's entry in /proc names the unnamed file; following it links that very inode.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT && !entry_exists("/proc/self/fd")) {
      rc = ::linkat(fd_, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH);
    }
  } else {
    rc = ::link(temp_.c_str(), target.c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST) return false;
    return errno_failure(errno);
  }
  published_ = true;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  // The new entry itself survives a power loss only once its folder is flushed too.
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace orbitane::sessions
