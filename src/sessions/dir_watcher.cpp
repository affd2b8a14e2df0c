/*
 * Shares one recursive watch per folder among several holders and turns its changes into events.
 * Watching checks the folder, builds its key with folder_base and tries to join a running watch;
 * only if there is none does it start one and add it to the list. Unwatching builds the key in the
 * same way, so both must be given the same text, and a relative path needs the same working
 * folder. The list's mutex guards the map and the counts, and is not held while a watch is
 * started.
 */
#include "sessions/dir_watcher.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "sessions/path_arg.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;

bool WatchList::hold(const std::string& folder) {
  std::lock_guard lk(mu_);
  auto it = watches_.find(folder);
  if (it == watches_.end()) return false;
  ++it->second.holders;
  return true;
}

void WatchList::add(const std::string& folder, std::unique_ptr<platform::DirectoryWatch> watch) {
  // Declared before the guard because locals are destroyed in reverse order: the mutex is released
  // first, then the watch goes. The other order would keep callers waiting on the mutex during the
  // stop.
  std::unique_ptr<platform::DirectoryWatch> spare;  // stopped outside the lock
  std::lock_guard lk(mu_);
  // Two threads can both find no watch and each start one. The first to arrive here stores its
  // own; the second's is dropped, but its caller is still counted, so each later release has its
  // match.
  auto& e = watches_[folder];
  if (e.watch) spare = std::move(watch);
  else e.watch = std::move(watch);
  ++e.holders;
}

bool WatchList::release(const std::string& folder) {
  std::unique_ptr<platform::DirectoryWatch> gone;  // stopped outside the lock
  std::lock_guard lk(mu_);
  auto it = watches_.find(folder);
  if (it == watches_.end()) return false;
  // An entry in the map has at least one holder, so the count cannot drop below zero; at zero the
  // entry is erased at once.
  if (--it->second.holders == 0) {
    gone = std::move(it->second.watch);
    watches_.erase(it);
  }
  return true;
}

std::size_t WatchList::size() const {
  std::lock_guard lk(mu_);
  return watches_.size();
}

std::string_view fs_event_kind(platform::FsChange change) {
  switch (change) {
    case platform::FsChange::created: return "Create(Any)";
    case platform::FsChange::removed: return "Remove(Any)";
    case platform::FsChange::modified: return "Modify(Any)";
    case platform::FsChange::renamed_from: return "Modify(Name(From))";
    case platform::FsChange::renamed_to: return "Modify(Name(To))";
  }
  return "Other";
}

namespace {

// The folder's text made absolute from the working folder, ending in "/": the start of its
// events' paths and its key in the list.
std::string folder_base(const std::string& given) {
  std::string base = given;
  if (!fs::path(given).is_absolute()) {
    std::error_code ec;
    base = (fs::current_path(ec) / given).string();
  }
  if (base.back() != '/') base += '/';
  return base;
}

}  // namespace

Result<Json> cmd_watch_directory(platform::FileWatcher& watcher, WatchList& list, EventEmitter& events,
                                 std::string_view dir_path) {
  const std::string given(dir_path);
  struct stat st;
  // The NUL test comes first, since stat would stop reading at the NUL and check a different,
  // shorter path.
  if (holds_nul(given) || ::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("目录不存在或路径无效: {}", given);

  const std::string base = folder_base(given);
  if (list.hold(base)) return Json("监听成功注册: " + given);

  platform::WatchHandlers handlers;
  // The handler outlives this call, so it owns a copy of the base; the emitter is only referenced
  // and must outlive the watch.
  handlers.on_change = [&events, base](const platform::FsChangeEvent& ev) {
    std::string path = base + ev.path;
    if (!utf8::is_valid(path)) return;  // a name that is not text cannot be announced
    OrderedJson payload = OrderedJson::object();
    payload["path"] = std::move(path);
    payload["kind"] = fs_event_kind(ev.change);
    events.emit_ordered("fs-event", payload);
  };
  handlers.on_error = [](const std::string& description) { log::outf("监听错误: {}", description); };
  auto watch = watcher.watch_recursive(given, std::move(handlers));
  if (!watch) return std::unexpected(watch.error());
  list.add(base, std::move(*watch));
  log::outf("[FsWatcher] 已开始监听目录: {}", given);
  return Json("监听成功注册: " + given);
}

Result<Json> cmd_unwatch_directory(WatchList& list, std::string_view dir_path) {
  const std::string given(dir_path);
  // An empty text would otherwise be resolved to the working folder and release a watch held on
  // that.
  if (given.empty() || holds_nul(given)) return Json(false);
  const bool held = list.release(folder_base(given));
  if (held) log::outf("[FsWatcher] 已停止监听目录: {}", given);
  return Json(held);
}

}  // namespace orbitane::sessions
