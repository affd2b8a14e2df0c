#pragma once
// cmd_watch_directory: recursive watches of folder trees whose changes go to every window as
// "fs-event" {path, kind}; cmd_unwatch_directory lets one go. One watch per folder, however many
// ask for it: it ends when the last of them lets go, or with the list that holds it (the process).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/file_watcher.hpp"

namespace orbitane::sessions {

// The process-wide list of running watches, one per folder with the number of its holders.
// Thread-safe. Destroying it stops every watch (their handlers hold the event emitter: destroy
// the list before it).
class WatchList {
 public:
  WatchList() = default;
  WatchList(const WatchList&) = delete;
  WatchList& operator=(const WatchList&) = delete;

  // One more holder of the folder's watch; false when there is none yet.
  bool hold(const std::string& folder);
  // Adds the folder's watch with its first holder (a watch already there is kept).
  void add(const std::string& folder, std::unique_ptr<platform::DirectoryWatch> watch);
  // One holder fewer; the watch stops when none is left. False when the folder has no watch.
  bool release(const std::string& folder);
  std::size_t size() const;

 private:
  struct Entry {
    std::unique_ptr<platform::DirectoryWatch> watch;
    std::size_t holders = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> watches_;
};

// A change's `kind` in the event: "Create(Any)", "Remove(Any)", "Modify(Any)", "Modify(Name(From))"
// or "Modify(Name(To))".
std::string_view fs_event_kind(platform::FsChange change);

// cmd_watch_directory {dirPath}: watches the folder (links followed; a relative path is taken from
// the working folder) and announces each change below it as "fs-event" with the path
// `dirPath` + "/" + the entry's path below it. Answers "监听成功注册: <dirPath>"; fails with
// "目录不存在或路径无效: <dirPath>" for anything but a folder, or with the watcher's own error.
// A folder already watched (the same text, with or without a final "/") gains a holder and no
// second watch.
Result<Json> cmd_watch_directory(platform::FileWatcher& watcher, WatchList& list, EventEmitter& events,
                                 std::string_view dir_path);

// cmd_unwatch_directory {dirPath}: one holder of the folder's watch lets go. Answers true when the
// folder had a watch, false otherwise (the folder need not exist any more).
Result<Json> cmd_unwatch_directory(WatchList& list, std::string_view dir_path);

}  // namespace orbitane::sessions
