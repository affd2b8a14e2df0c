/*
 * Copies a file into a folder under the first free name of a numbered series. The source is opened
 * and checked first, its bytes go into a StagedFile in the target folder, and only a flushed copy
 * is handed on for publishing. Publishing is a step of its own, so a caller that already holds a
 * finished staged file can use it alone.
 */
#include "sessions/managed_copy.hpp"

#include "core/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orbitane::sessions {
namespace fs = std::filesystem;

// Each round strips trailing slashes and looks at the last component: "a/b/./" becomes "a/b/.",
// the "." is cut off, and the next round answers "b".
std::optional<std::string> final_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return std::nullopt;
    if (last != ".") return std::string(last);
    // "dir/." names dir; a lone "." names nothing.
    if (slash == std::string_view::npos) return std::nullopt;
    path = path.substr(0, slash);
  }
}

std::string numbered_name(std::string_view name, unsigned n) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, n);
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty()) return fmt::format("{}_{}", stem, n);
  return fmt::format("{}_{}.{}", stem, n, ext);
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// lstat looks at the entry itself; stat would report a dangling link as absent.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> copy_without_overwrite(const fs::path& source, const fs::path& dir, std::string_view prefix,
                                        std::string_view name, bool unnamed_staging) {
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below like any non-regular file.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return fail_text(errno_text(errno));
  struct stat st;
  // Asking the open descriptor, not the path, ties the type and mode to the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) return fail_text(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail_text(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail_text("the source is not a regular file");
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  // The mask passes on the permission bits only; set-user-ID, set-group-ID and sticky bits are
  // dropped.
  auto staged = StagedFile::create(dir, st.st_mode & 0777, unnamed_staging);
  if (!staged) return std::unexpected(staged.error());
  if (auto s = staged->copy_from(in.get()); !s) return std::unexpected(s.error());
  if (auto s = staged->flush(); !s) return std::unexpected(s.error());
  return publish_without_overwrite(*staged, dir, prefix, name);
}

Result<fs::path> publish_without_overwrite(StagedFile& staged, const fs::path& dir, std::string_view prefix,
                                           std::string_view name) {
  std::string first(prefix);
  first += name;
  for (unsigned n = 0;; ++n) {
    // The prefix stays out of numbered_name so that it cannot shift the extension: p_ and .env
    // give p_.env_1, whereas numbering the joined name would give p__1.env.
    fs::path dest = dir / (n == 0 ? first : std::string(prefix) + numbered_name(name, n));
    if (entry_exists(dest)) continue;
    auto published = staged.publish(dest);
    if (!published) return std::unexpected(published.error());
    if (*published) return dest;  // else taken between the look and the link
  }
}

}  // namespace orbitane::sessions
