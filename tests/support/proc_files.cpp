/*
 * Lists processes by the numeric folder names in /proc and reads their files whole through a raw
 * descriptor, where a failed read can be told from the end of the file.
 */
#include "support/proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace orbitane::test {
namespace fs = std::filesystem;

std::vector<pid_t> listed_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  // An error ends the walk, and the pids found so far are still returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string proc_file(pid_t pid, std::string_view file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(file);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Drops what was already read, so callers never get a truncated file after a failed read.
    if (n < 0) out.clear();  // gone meanwhile
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orbitane::test
