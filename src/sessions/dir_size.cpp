/*
 * Totals file sizes with an explicit stack of folders, where a set of device and inode pairs
 * decides whether a folder is still to be entered.
 */
#include "sessions/dir_size.hpp"

#include <set>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace orbitane::sessions {
namespace fs = std::filesystem;

std::uint64_t dir_size(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // Starts with the root itself, so a link back to it is not entered again.
  std::set<std::pair<dev_t, ino_t>> entered = {{st.st_dev, st.st_ino}};
  // A work list rather than recursion: deep trees must not exhaust the stack.
  std::vector<fs::path> pending = {dir};
  std::uint64_t total = 0;
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec), end;
    // An error while listing ends this folder only; what it added so far stays in the total.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (::stat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (entered.insert({st.st_dev, st.st_ino}).second) pending.push_back(p);
      } else {
        // Files are not deduplicated as folders are: one with two hard links adds its size twice.
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

}  // namespace orbitane::sessions
