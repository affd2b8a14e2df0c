// list_tree {path, maxDepth = 1, cap = 10,000, hidden = false}: the entries below a folder to
// maxDepth levels, each {name, path, type, isDirectory, size (null for a folder), modifiedAt,
// mtimeMs, depth}; at most `cap` of them, then `truncated`. Links are listed, never entered.
// Folders that cannot be read add nothing (as the listing skills silence them). Memory stays
// within the cap and one open folder per level, whatever the tree holds.
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kDefaultCap = 10'000;
constexpr std::uint64_t kMaxCap = 100'000;
constexpr std::uint64_t kMaxDepth = 64;

struct Dir {
  DIR* d = nullptr;
  explicit Dir(DIR* p) : d(p) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

std::string_view type_of(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISREG(m)) return "file";
  if (S_ISLNK(m)) return "link";
  return "other";
}

struct Walk {
  SkillOpEnv& env;
  std::uint64_t max_depth, cap;
  bool hidden;
  OrderedJson entries = OrderedJson::array();
  bool truncated = false;
  Status stopped;
  LocalTimes times;

  // Lists the folder open as `fd` (taken over), whose path is `path`, at `depth` (1: the top).
  void folder(int fd, const std::string& path, std::uint64_t depth) {
    DIR* raw = ::fdopendir(fd);
    if (!raw) {
      ::close(fd);
      return;
    }
    Dir dir(raw);
    while (!truncated && stopped) {
      errno = 0;
      dirent* e = ::readdir(dir.d);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!hidden && name.front() == '.') continue;
      if (auto t = env.check_time(); !t) {
        stopped = t;
        return;
      }
      struct stat st;
      if (::fstatat(::dirfd(dir.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (entries.size() >= cap) {
        truncated = true;
        return;
      }
      std::string child = path;
      if (child.empty() || child.back() != '/') child += '/';
      child += name;
      const bool is_dir = S_ISDIR(st.st_mode);
      OrderedJson o = OrderedJson::object();
      o["name"] = utf8::lossy(name);
      o["path"] = utf8::lossy(child);
      o["type"] = type_of(st.st_mode);
      o["isDirectory"] = is_dir;
      o["size"] = is_dir ? OrderedJson(nullptr) : OrderedJson(static_cast<std::uint64_t>(st.st_size));
      o["modifiedAt"] = times.text(st.st_mtim.tv_sec);
      o["mtimeMs"] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      o["depth"] = depth;
      entries.push_back(std::move(o));
      if (is_dir && depth < max_depth) {
        int sub = ::openat(::dirfd(dir.d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) folder(sub, child, depth + 1);
      }
    }
  }
};

}  // namespace

Result<OrderedJson> list_tree(SkillOpEnv& env, const OpArgs& args) {
  const fs::path root = args.path("path");
  const std::uint64_t depth = std::clamp<std::uint64_t>(args.count("maxDepth", 1), 1, kMaxDepth);
  const std::uint64_t cap = std::min(args.count("cap", kDefaultCap), kMaxCap);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("Path not found: {}", root.string());
  Walk w{env, depth, cap, args.flag("hidden", false)};
  w.folder(fd, root.string(), 1);
  if (!w.stopped) return std::unexpected(w.stopped.error());
  OrderedJson out = OrderedJson::object();
  out["status"] = "success";
  out["directory"] = utf8::lossy(root.native());
  out["count"] = w.entries.size();
  out["truncated"] = w.truncated;
  out["entries"] = std::move(w.entries);
  return out;
}

}  // namespace orbitane::desktop::ops
