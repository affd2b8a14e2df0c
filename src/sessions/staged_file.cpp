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

// Links the unnamed file (or the hidden one) as `target`; errno is left as the system set it.
int StagedFile::link_as(const fs::path& target) const {
  if (!temp_.empty()) return ::link(temp_.c_str(), target.c_str());
  // The descriptor's entry in /proc names the unnamed file; following it links that very inode.
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno == ENOENT && !entry_exists("/proc/self/fd")) {
    rc = ::linkat(fd_, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH);
  }
  return rc;
}

// The new entry survives a power loss only once its folder is flushed too.
void StagedFile::flush_folder(const fs::path& target) {
  const fs::path parent = target.parent_path();
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

Result<bool> StagedFile::publish(const fs::path& target) {
  if (published_) return fail_text("already published");
  if (link_as(target) != 0) {
    if (errno == EEXIST) return false;
    return errno_failure(errno);
  }
  published_ = true;
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  flush_folder(target);
  return true;
}

Status StagedFile::replace(const fs::path& target) {
  if (published_) return fail_text("already published");
  if (temp_.empty()) {
    // rename needs a name to move: give the unnamed file a hidden one beside the target first.
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (int tries = 0;; ++tries) {
      fs::path hidden = parent / (".orbitane-staged-" + uuid_v4());
      if (link_as(hidden) == 0) {
        temp_ = std::move(hidden);
        break;
      }
      if (errno != EEXIST || tries >= 15) return errno_failure(errno);
    }
  }
  if (::rename(temp_.c_str(), target.c_str()) != 0) return errno_failure(errno);
  temp_.clear();
  published_ = true;
  flush_folder(target);
  return {};
}

}  // namespace orbitane::sessions
