/*
 * Keeps a table of live watches and passes on the events a test hands in. watch_recursive checks
 * the folder, stores the handlers under a new id and returns a Watch whose destruction removes
 * that entry. Deliveries copy the matching entries under the lock and call the handlers after
 * releasing it.
 */
#include "platform/sim/file_watcher.hpp"

#include <cerrno>

#include "core/os_error.hpp"

namespace orbitane::platform {

// A watch may outlive its watcher (the application's states go in no fixed order): a watcher
// held by a shared pointer is then not touched any more.
class SimFileWatcher::Watch final : public DirectoryWatch {
 public:
  // shared_ is fixed here because an expired weak_ alone can't tell a watcher that no shared
  // pointer ever held from one already destroyed. In the unshared case owner_ is used directly, so
  // the watcher must outlive the watch.
  Watch(SimFileWatcher& owner, std::uint64_t id)
      : owner_(owner), weak_(owner.weak_from_this()), shared_(!weak_.expired()), id_(id) {}
  ~Watch() override {
    if (!shared_) {
      owner_.drop(id_);
    } else if (auto o = weak_.lock()) {
      o->drop(id_);
    }
  }

 private:
  SimFileWatcher& owner_;
  std::weak_ptr<SimFileWatcher> weak_;
  bool shared_;
  std::uint64_t id_;
};

Result<std::unique_ptr<DirectoryWatch>> SimFileWatcher::watch_recursive(const std::filesystem::path& dir,
                                                                        WatchHandlers handlers) {
  if (auto s = record("watch " + dir.string(), "watch", dir.string()); !s) return std::unexpected(s.error());
  // The folder must be there, as for the real watcher; only the changes are the test's to deliver.
  std::error_code ec;
  const auto kind = std::filesystem::status(dir, ec).type();
  // Tested before ec, because status can set ec for a missing path as well.
  if (kind == std::filesystem::file_type::not_found) return fail_text(os_error_text(ENOENT));
  if (ec) return fail_text(os_error_text(ec));
  if (kind != std::filesystem::file_type::directory) return fail_text(os_error_text(ENOTDIR));
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_++;
  live_.emplace(id, Entry{dir, std::move(handlers)});
  return std::unique_ptr<DirectoryWatch>(std::make_unique<Watch>(*this, id));
}

// Returns copies so that handlers run without mu_ and may themselves create or destroy watches.
// Paths are compared as written: a watch on "/a/b" doesn't match "/a/./b" or a folder below it.
std::vector<SimFileWatcher::Entry> SimFileWatcher::live_for(const std::filesystem::path& dir) const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  for (const auto& [id, e] : live_) {
    if (e.dir == dir) out.push_back(e);
  }
  return out;
}

int SimFileWatcher::deliver(const std::filesystem::path& dir, const FsChangeEvent& event) {
  auto targets = live_for(dir);
  for (const Entry& e : targets) {
    if (e.handlers.on_change) e.handlers.on_change(event);
  }
  // Counts matching watches, including those with no handler set.
  return static_cast<int>(targets.size());
}

int SimFileWatcher::deliver_error(const std::filesystem::path& dir, const std::string& description) {
  auto targets = live_for(dir);
  for (const Entry& e : targets) {
    if (e.handlers.on_error) e.handlers.on_error(description);
  }
  return static_cast<int>(targets.size());
}

std::size_t SimFileWatcher::live_watches() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

void SimFileWatcher::drop(std::uint64_t id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
}

std::shared_ptr<FileWatcher> make_sim_file_watcher() { return std::make_shared<SimFileWatcher>(); }

}  // namespace orbitane::platform
