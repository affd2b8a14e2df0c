#pragma once
// cmd_watch_directory: recursive watches of folder trees whose changes go to every window as
// "fs-event" {path, kind}. Watches live as long as the list that holds them (the process).
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/file_watcher.hpp"

namespace orbitane::sessions {

// The process-wide list of running watches: only ever appended to. Thread-safe. Destroying it
// stops every watch (their handlers hold the event emitter: destroy the list before it).
class WatchList {
 public:
  WatchList() = default;
  WatchList(const WatchList&) = delete;
  WatchList& operator=(const WatchList&) = delete;

  void append(std::unique_ptr<platform::DirectoryWatch> watch);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<platform::DirectoryWatch>> watches_;
};

// A change's `kind` in the event: "Create(Any)", "Remove(Any)", "Modify(Any)", "Modify(Name(From))"
// or "Modify(Name(To))".
std::string_view fs_event_kind(platform::FsChange change);

// cmd_watch_directory {dirPath}: watches the folder (links followed; a relative path is taken from
// the working folder) and announces each change below it as "fs-event" with the path
// `dirPath` + "/" + the entry's path below it. Answers "监听成功注册: <dirPath>"; fails with
// "目录不存在或路径无效: <dirPath>" for anything but a folder, or with the watcher's own error.
Result<Json> cmd_watch_directory(platform::FileWatcher& watcher, WatchList& list, EventEmitter& events,
                                 std::string_view dir_path);

}  // namespace orbitane::sessions
