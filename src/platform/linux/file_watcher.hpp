#pragma once
// The watcher on inotify: one inotify instance and one thread per watch, a watch on every folder of
// the tree (added as folders appear), move pairs joined by their cookie.
#include "platform/file_watcher.hpp"

namespace orbitane::platform {

class LinuxFileWatcher final : public FileWatcher {
 public:
  Result<std::unique_ptr<DirectoryWatch>> watch_recursive(const std::filesystem::path& dir,
                                                          WatchHandlers handlers) override;
};

std::shared_ptr<FileWatcher> make_linux_file_watcher();

}  // namespace orbitane::platform
