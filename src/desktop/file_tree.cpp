/*
 * Copies and removes whole trees relative to open folder descriptors, so that renaming a parent
 * folder midway does not redirect the work. copy_entry starts a Copier, which calls itself for
 * each name in a folder; only the topmost entry may get a different name, chosen by
 * make_without_overwrite. Links are copied or removed as links and never followed. When copying a
 * file's contents or an entry within a folder fails, what was made so far is removed again.
 * open_parent turns a path into the descriptor and name pair that such calls take, and lies_within
 * tells whether one folder is inside another.
 */
#include "desktop/file_tree.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "desktop/skill_ops.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kMaxSuffix = 9999;
// Bounds the recursion and the open descriptors, as each folder level keeps its source and
// destination open.
constexpr int kMaxDepth = 256;

// The names in folder `dir` ("." and ".." left out). The descriptor stays the caller's.
Result<std::vector<std::string>> names_in(int dir) {
  // Opening "." gives a descriptor with its own read position, which a duplicate would share with
  // the caller's. fdopendir takes it over, so closedir closes this one and not the caller's.
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail_text(std::strerror(errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(copy);
    return fail_text(std::strerror(e));
  }
  std::vector<std::string> out;
  // The names are gathered in full before anything is done with them, so callers can remove
  // entries without disturbing a listing in progress.
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

Status copy_bytes(int from, int to) {
  while (true) {
    // Null offsets make the call advance both file positions, so the plain loop below can continue
    // where this one stopped. Each call asks for at most 1 GiB.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail_text(std::strerror(errno));
    break;  // not offered here: plain reads and writes
  }
  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(std::strerror(errno));
    if (n == 0) return {};
    // write may take fewer bytes than asked, so the rest of the buffer is offered again from done
    // onwards.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail_text(std::strerror(errno));
      done += w;
    }
  }
}

struct Copier {
  const CopyOptions& options;
  int depth = 0;

  // Copies into `dst_dir` under exactly `dst_name` (a fresh folder of ours: nothing is there), or,
  // at the top, under a free name.
  Result<std::string> entry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                            bool top) {
    if (options.env) {
      if (auto t = options.env->check_time(); !t) return std::unexpected(t.error());
    }
    struct stat st;
    if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_text(std::strerror(errno));
    // f creates the entry under the name given and returns 0 or an errno value. The result is the
    // name really used, which at the top may carry a suffix.
    auto make = [&](const std::function<int(const std::string&)>& f) -> Result<std::string> {
      if (top) return make_without_overwrite(dst_name, f);
      if (int e = f(dst_name); e != 0) return fail_text(std::strerror(e));
      return dst_name;
    };
    if (S_ISLNK(st.st_mode)) {
      // readlinkat adds no terminator. For a target of five bytes the buffer has seven: up to six
      // are read and one is kept for the NUL.
      std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
      ssize_t n = ::readlinkat(src_dir, src_name.c_str(), target.data(), target.size() - 1);
      if (n < 0) return fail_text(std::strerror(errno));
      target[static_cast<std::size_t>(n)] = '\0';
      return make([&](const std::string& name) {
        return ::symlinkat(target.data(), dst_dir, name.c_str()) == 0 ? 0 : errno;
      });
    }
    if (S_ISREG(st.st_mode)) {
      UniqueFd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return fail_text(std::strerror(errno));
      UniqueFd out;
      auto used = make([&](const std::string& name) {
        // O_EXCL lets the kernel report a taken name as EEXIST, with no gap between test and
        // creation. Mode 0600 keeps others from reading the copy until the source's mode is set.
        out = UniqueFd(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out ? 0 : errno;
      });
      if (!used) return used;
      Status s = copy_bytes(in.get(), out.get());
      // Times are set after the contents, since writing changes them, and the sync comes last so
      // that it covers mode and times too.
      if (s) {
        (void)::fchmod(out.get(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::futimens(out.get(), times);
        if (options.sync && ::fsync(out.get()) != 0) s = fail_text(std::strerror(errno));
      }
      if (!s) {
        out.reset();
        ::unlinkat(dst_dir, used->c_str(), 0);  // no half copy is left
        return std::unexpected(s.error());
      }
      // close can report a write error that was held back, so its result counts. release gives up
      // ownership first, so the descriptor is not closed twice.
      if (::close(out.release()) != 0) return fail_text(std::strerror(errno));
      return used;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) return fail_text(std::strerror(ELOOP));
      // Opened without following links: if the folder was swapped for a link since the stat above,
      // this fails.
      auto src = open_dir_at(src_dir, src_name);
      if (!src) return std::unexpected(src.error());
      // The owner needs write access while the folder is filled, even if the source is read-only;
      // its own mode is set after the last entry.
      auto used = make([&](const std::string& name) { return ::mkdirat(dst_dir, name.c_str(), 0700) == 0 ? 0 : errno; });
      if (!used) return used;
      auto dst = open_dir_at(dst_dir, *used);
      if (!dst) return std::unexpected(dst.error());
      auto names = names_in(src->get());
      if (!names) return std::unexpected(names.error());
      ++depth;
      for (const auto& n : *names) {
        if (auto r = entry(src->get(), n, dst->get(), n, false); !r) {
          --depth;
          // No time check is passed on here, so an expired time limit that stopped the copy does
          // not also stop the cleanup.
          dst->reset();
          (void)remove_entry(dst_dir, *used);  // no half copy is left
          return r;
        }
      }
      --depth;
      (void)::fchmod(dst->get(), st.st_mode & 07777);
      // Adding entries changes a folder's modification time, so the source's times can be set only
      // now.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::futimens(dst->get(), times);
      if (options.sync && ::fsync(dst->get()) != 0) return fail_text(std::strerror(errno));
      return used;
    }
    // Inside a folder such an entry reports success so that the rest of the tree is still copied;
    // asked for by itself it is an error.
    return top ? fail_text("not a file, folder or link") : Result<std::string>(dst_name);  // devices, pipes: left out
  }
};

}  // namespace

std::string path_error(const fs::path& path, int code) { return path.string() + ": " + std::strerror(code); }

Result<ParentDir> open_parent(const fs::path& path) {
  fs::path p = path;
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // a trailing "/"
  // "/a/b/" has become "/a/b" by now, giving the name "b" and the parent "/a". "/" has no name and
  // is refused.
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("{}: not a file or folder name", path.string());
  fs::path parent = p.parent_path();
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_text(path_error(parent, errno));
  return ParentDir{std::move(fd), std::move(name)};
}

Result<UniqueFd> open_dir_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_text(std::strerror(errno));
  return fd;
}

Result<bool> lies_within(int dir, const struct stat& folder) {
  // A duplicate, because the walk replaces and closes at on each step while dir stays the
  // caller's.
  UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!at) return fail_text(std::strerror(errno));
  for (int i = 0; i < 4096; ++i) {
    struct stat st;
    if (::fstat(at.get(), &st) != 0) return fail_text(std::strerror(errno));
    // Device and inode together identify a folder whatever path led to it. The first round
    // compares dir itself, so a folder lies within itself.
    if (st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) return true;
    UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return fail_text(std::strerror(errno));
    struct stat ust;
    if (::fstat(up.get(), &ust) != 0) return fail_text(std::strerror(errno));
    // The parent of the root is the root, so equal identities mean the walk is over.
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // the root
    at = std::move(up);
  }
  return false;
}

Result<std::string> make_without_overwrite(const std::string& name,
                                           const std::function<int(const std::string&)>& make) {
  // The plain name is tried first and suffixes start at 2. Only EEXIST leads to the next
  // candidate; any other error would not go away with a new name.
  for (unsigned n = 1; n <= kMaxSuffix; ++n) {
    std::string candidate = n == 1 ? name : suffixed_name(name, n);
    int e = make(candidate);
    if (e == 0) return candidate;
    if (e != EEXIST) return fail_text(std::strerror(e));
  }
  return fail("{}: no free name up to \"{}\"", name, suffixed_name(name, kMaxSuffix));
}

Result<std::string> copy_entry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                               const CopyOptions& options) {
  Copier c{options};
  return c.entry(src_dir, src_name, dst_dir, dst_name, true);
}

// Without env there is no time limit; with it, the time is checked again for each entry.
Status remove_entry(int dir, const std::string& name, const SkillOpEnv* env) {
  if (env) {
    if (auto t = env->check_time(); !t) return t;
  }
  if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
  // unlink refuses a folder with EISDIR on Linux and EPERM elsewhere. A file that gave EPERM goes
  // on too, but fails in open_dir_at because it is not a folder.
  if (errno != EISDIR && errno != EPERM) return fail_text(std::strerror(errno));
  auto sub = open_dir_at(dir, name);
  if (!sub) return std::unexpected(sub.error());
  auto names = names_in(sub->get());
  if (!names) return std::unexpected(names.error());
  // The contents go first, as only an empty folder can be removed. The first failure stops the
  // work and leaves the remaining entries in place.
  for (const auto& n : *names) {
    if (auto r = remove_entry(sub->get(), n, env); !r) return r;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail_text(std::strerror(errno));
  return {};
}

}  // namespace orbitane::desktop
