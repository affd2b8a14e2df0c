#pragma once
// An in-memory watcher: nothing watches the disk; a test delivers the changes itself. The folder
// must exist, as for the real watcher (the same errors). Records "watch <dir>"; failure by
// "watch", targeted by the folder's path.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_watcher.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimFileWatcher final : public FileWatcher, public SimRecorder, public std::enable_shared_from_this<SimFileWatcher> {
 public:
  Result<std::unique_ptr<DirectoryWatch>> watch_recursive(const std::filesystem::path& dir,
                                                          WatchHandlers handlers) override;

  // Hands the change (or the fault) to every live watch of `dir`, on the calling thread; answers
  // how many watches got it.
  int deliver(const std::filesystem::path& dir, const FsChangeEvent& event);
  int deliver_error(const std::filesystem::path& dir, const std::string& description);
  // Watches not yet destroyed.
  std::size_t live_watches() const;

 private:
  class Watch;
  struct Entry {
    std::filesystem::path dir;
    WatchHandlers handlers;
  };
  std::vector<Entry> live_for(const std::filesystem::path& dir) const;
  void drop(std::uint64_t id);

  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> live_;
};

std::shared_ptr<FileWatcher> make_sim_file_watcher();

}  // namespace orbitane::platform
