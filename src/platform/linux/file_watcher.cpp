#include "platform/linux/file_watcher.hpp"

#include <cerrno>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"

namespace orbitane::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_ONLYDIR;
// How long the half of a move that left a folder waits for its other half before it counts as a
// move out of the tree.
constexpr int kMovePairWaitMs = 50;

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  out += '/';
  out += name;
  return out;
}

bool is_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

class InotifyWatch final : public DirectoryWatch {
 public:
  InotifyWatch(fs::path root, WatchHandlers handlers, int inotify_fd, int stop_fd)
      : root_(std::move(root)), handlers_(std::move(handlers)), fd_(inotify_fd), stop_(stop_fd) {}

  ~InotifyWatch() override {
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  // Watches the root folder itself; its failure is the failure of the whole watch.
  Status start() {
    int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kMask);
    if (wd < 0) return fail_text(os_error_text(errno));
    dirs_[wd] = "";
    add_tree("", nullptr);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  struct PendingMove {
    std::uint32_t cookie;
    std::string path;
    bool is_dir;
  };

  std::string absolute(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  // Watches the folders below `rel` (itself already watched), following links to folders. With
  // `found`, every entry met is appended to it (entries of a folder that came into being while its
  // watch was not yet in place).
  void add_tree(const std::string& rel, std::vector<std::string>* found) {
    std::vector<std::string> pending = {rel};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(absolute(dir).c_str());
      if (!d) continue;
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
      for (const std::string& name : names) {
        std::string child = join(dir, name);
        if (found) found->push_back(child);
        struct stat st;
        if (::stat(absolute(child).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        int wd = ::inotify_add_watch(fd_.get(), absolute(child).c_str(), kMask);
        if (wd < 0) {
          errors_.push_back("cannot watch " + absolute(child) + ": " + os_error_text(errno));
          continue;
        }
        // The same folder reached again (through a link): watched once, under its first path.
        if (!dirs_.emplace(wd, child).second) continue;
        pending.push_back(std::move(child));
      }
    }
  }

  void forget_tree(const std::string& rel) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second == rel || is_below(it->second, rel)) {
        ::inotify_rm_watch(fd_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
      if (path == from) {
        path = to;
      } else if (is_below(path, from)) {
        path = to + path.substr(from.size());
      }
    }
  }

  void report(FsChange change, std::string path) {
    if (handlers_.on_change) handlers_.on_change(FsChangeEvent{change, std::move(path)});
  }

  void report_errors() {
    for (const std::string& e : errors_) {
      if (handlers_.on_error) handlers_.on_error(e);
    }
    errors_.clear();
  }

  // The half of a move whose other half never came: it left the tree.
  void settle_pending() {
    if (!pending_) return;
    PendingMove gone = std::move(*pending_);
    pending_.reset();
    settle_moved_out(std::move(gone));
  }

  void settle_moved_out(PendingMove gone) {
    if (gone.is_dir) forget_tree(gone.path);
    report(FsChange::removed, std::move(gone.path));
  }

  // The folder's watches are in place before its creation is reported: whoever reacts to the
  // report by writing into the folder is heard.
  void appeared(const std::string& path, bool is_dir, bool created) {
    std::vector<std::string> found;
    if (is_dir) {
      int wd = ::inotify_add_watch(fd_.get(), absolute(path).c_str(), kMask);
      if (wd < 0) {
        errors_.push_back("cannot watch " + absolute(path) + ": " + os_error_text(errno));
      } else if (dirs_.emplace(wd, path).second) {
        // What was made in a new folder before its watch was in place is reported now; a folder
        // moved in brings its contents along unannounced.
        add_tree(path, created ? &found : nullptr);
      }
    }
    report(FsChange::created, path);
    for (std::string& f : found) report(FsChange::created, std::move(f));
  }

  std::optional<std::string> path_of(const inotify_event& ev) const {
    auto dir = dirs_.find(ev.wd);
    // Events about a watched folder itself come named from its parent's watch as well.
    if (dir == dirs_.end() || ev.len == 0 || ev.name[0] == '\0') return std::nullopt;
    return join(dir->second, ev.name);
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      errors_.push_back("too many changes at once: some were lost (" + root_.string() + ")");
      return;
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    if ((ev.mask & IN_MOVED_TO) && pending_ && pending_->cookie == ev.cookie) {
      PendingMove from = std::move(*pending_);
      pending_.reset();
      auto path = path_of(ev);
      if (!path) return settle_moved_out(std::move(from));
      if (is_dir) rename_tree(from.path, *path);
      report(FsChange::renamed_from, std::move(from.path));
      report(FsChange::renamed_to, std::move(*path));
      return;
    }
    // Anything else means the move before it had no other half here.
    settle_pending();
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    auto path = path_of(ev);
    if (!path) return;
    if (ev.mask & IN_MOVED_TO) {
      appeared(*path, is_dir, false);
    } else if (ev.mask & IN_MOVED_FROM) {
      pending_ = PendingMove{ev.cookie, std::move(*path), is_dir};
    } else if (ev.mask & IN_CREATE) {
      appeared(*path, is_dir, true);
    } else if (ev.mask & IN_DELETE) {
      report(FsChange::removed, std::move(*path));
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      report(FsChange::modified, std::move(*path));
    }
  }

  void run() {
    report_errors();
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, pending_ ? kMovePairWaitMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (handlers_.on_error) handlers_.on_error("the watch stopped: " + os_error_text(errno));
        return;
      }
      if (fds[1].revents) return;
      if (n == 0) {
        settle_pending();
        report_errors();
        continue;
      }
      ssize_t len = ::read(fd_.get(), buf, sizeof buf);
      if (len < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        if (handlers_.on_error) handlers_.on_error("the watch stopped: " + os_error_text(errno));
        return;
      }
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      report_errors();
    }
  }

  const fs::path root_;
  const WatchHandlers handlers_;
  UniqueFd fd_;
  UniqueFd stop_;
  std::thread thread_;
  // Only the watch's thread touches these once it runs.
  std::map<int, std::string> dirs_;  // watch descriptor -> folder relative to the root
  std::optional<PendingMove> pending_;
  std::vector<std::string> errors_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> LinuxFileWatcher::watch_recursive(const fs::path& dir, WatchHandlers handlers) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail_text(os_error_text(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int e = errno;
    ::close(fd);
    return fail_text(os_error_text(e));
  }
  auto watch = std::make_unique<InotifyWatch>(dir, std::move(handlers), fd, stop);
  if (auto s = watch->start(); !s) return std::unexpected(s.error());
  return std::unique_ptr<DirectoryWatch>(std::move(watch));
}

std::shared_ptr<FileWatcher> make_linux_file_watcher() { return std::make_shared<LinuxFileWatcher>(); }

}  // namespace orbitane::platform
