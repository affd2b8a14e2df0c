#pragma once
// An advisory lock on a lock file (flock), held while the object lives. Threads of this process
// and other processes that lock the same file wait for each other (each take() opens the file
// anew, and flock locks belong to the open file). Not copyable; movable.
#include <filesystem>

#include "core/result.hpp"

namespace orbitane {

class FileLock {
 public:
  // Blocks until the lock is held, creating the file (mode 0600; a link there is not followed).
  // Error: the file cannot be opened or locked (the system's reason, with the path).
  static Result<FileLock> take(const std::filesystem::path& file, bool exclusive = true);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orbitane
