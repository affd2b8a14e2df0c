#pragma once
// Watching a folder tree for changes: every entry created, removed, modified or renamed below the
// folder (in folders made later too) is reported, in order, on a thread of the watch's own.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace orbitane::platform {

enum class FsChange {
  created,       // made, or moved into the tree
  removed,       // deleted, or moved out of the tree
  modified,      // content, size, times, permissions or owner changed
  renamed_from,  // the old name of an entry renamed inside the tree (followed by renamed_to)
  renamed_to,    // its new name
};

struct FsChangeEvent {
  FsChange change;
  // The entry's path relative to the watched folder, components joined by "/"; the bytes as the
  // file system holds them (not necessarily UTF-8).
  std::string path;
};

// One running watch. Destroying it stops the watch: when the destructor returns, no handler runs
// any more. Not copyable.
class DirectoryWatch {
 public:
  DirectoryWatch() = default;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  virtual ~DirectoryWatch() = default;
};

struct WatchHandlers {
  // Each change, in the order they happened, on the watch's thread. A rename inside the tree comes
  // as renamed_from then renamed_to; a move whose other side lies outside the tree as removed or
  // created.
  std::function<void(const FsChangeEvent&)> on_change;
  // A fault of the running watch (changes lost, a folder that could not be watched), described as
  // text; the watch goes on as far as it can. On the watch's thread.
  std::function<void(const std::string& description)> on_error;
};

class FileWatcher {
 public:
  FileWatcher() = default;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  virtual ~FileWatcher() = default;

  // Starts watching `dir` and everything below it, following links to folders. Changes are
  // reported from the moment the call returns. Error: the system's text ("No such file or
  // directory (os error 2)", "Not a directory (os error 20)", a watch limit reached...). The
  // caller owns the watch. Thread-safe.
  virtual Result<std::unique_ptr<DirectoryWatch>> watch_recursive(const std::filesystem::path& dir,
                                                                  WatchHandlers handlers) = 0;
};

}  // namespace orbitane::platform
