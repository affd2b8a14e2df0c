// fs_crud_write, fs_crud_delete, fs_exists and resolve_file_path: the interface's direct access to
// the user's files, with the user's rights.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/desktop_entry.hpp"
#include "core/shell_link.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "sessions/commands.hpp"
#include "core/os_error.hpp"
#include "sessions/home_path.hpp"
#include "sessions/path_arg.hpp"
#include "sessions/staged_file.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

std::unexpected<std::string> os_failure(int e) { return fail_text(os_error_text(e)); }

// Writes over the file in place: the way for files that cannot be replaced by a new one.
Status write_in_place(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_failure(errno);
  while (!content.empty()) {
    ssize_t w = ::write(fd.get(), content.data(), content.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(w));
  }
  if (::close(fd.release()) != 0) return os_failure(errno);
  return {};
}

// A new file with the content takes the old one's place in one step, so a crash mid-write leaves
// the old content whole. Only where nothing but the content changes: a regular file of ours with a
// single name (a link is followed to the file it names). Anything else is written in place.
bool replaced_whole(const std::string& path, std::string_view content) {
  fs::path target = path;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) return false;
  }
  auto staged = StagedFile::create(target.parent_path().empty() ? fs::path(".") : target.parent_path(), 0666);
  if (!staged) return false;
  if (exists && (::fchmod(staged->fd(), st.st_mode & 07777) != 0 || ::fchown(staged->fd(), st.st_uid, st.st_gid) != 0)) {
    return false;
  }
  return staged->write_all(content) && staged->flush() && staged->replace(target);
}

}  // namespace

Result<Json> fs_crud_write(std::string_view path, std::string_view content) {
  if (holds_nul(path)) return fail_text(std::string(kNulInPath));
  const std::string p(path);
  if (!replaced_whole(p, content)) {
    if (auto s = write_in_place(p, content); !s) return std::unexpected(s.error());
  }
  return nullptr;
}

Result<Json> fs_crud_delete(std::string_view path) {
  if (holds_nul(path)) return fail_text(std::string(kNulInPath));
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(p, ec);  // links inside are removed as links, their targets stay
    if (ec) return fail_text(os_error_text(ec));
    return nullptr;
  }
  // A file, or a link (to a folder too): only the entry itself goes.
  if (::unlink(p.c_str()) != 0) return os_failure(errno);
  return nullptr;
}

Result<Json> fs_exists(std::string_view path) {
  struct stat st;
  return Json(!holds_nul(path) && ::stat(expand_home(path).c_str(), &st) == 0);
}

Result<Json> resolve_file_path(std::string_view path) {
  const std::string p(path);
  if (holds_nul(path)) return Json(p);
  const std::string lower = utf8::to_lower(path);
  std::optional<std::string> target;
  if (lower.ends_with(".lnk")) {
    if (auto link = shell_link::read_file(p)) target = shell_link::target_path(*link, fs::path(p).parent_path());
  } else if (lower.ends_with(".desktop")) {
    target = desktop_entry::exec_target(p);
  }
  if (target && !target->empty()) return Json(utf8::lossy(*target));
  return Json(p);
}

}  // namespace orbitane::sessions
