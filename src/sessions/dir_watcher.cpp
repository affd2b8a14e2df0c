#include "sessions/dir_watcher.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "sessions/path_arg.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;

void WatchList::append(std::unique_ptr<platform::DirectoryWatch> watch) {
  std::lock_guard lk(mu_);
  watches_.push_back(std::move(watch));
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

Result<Json> cmd_watch_directory(platform::FileWatcher& watcher, WatchList& list, EventEmitter& events,
                                 std::string_view dir_path) {
  const std::string given(dir_path);
  struct stat st;
  if (holds_nul(given) || ::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("目录不存在或路径无效: {}", given);

  // Event paths begin with the folder's text as passed (made absolute from the working folder).
  std::string base = given;
  if (!fs::path(given).is_absolute()) {
    std::error_code ec;
    base = (fs::current_path(ec) / given).string();
  }
  if (base.back() != '/') base += '/';

  platform::WatchHandlers handlers;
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
  list.append(std::move(*watch));
  log::outf("[FsWatcher] 已开始监听目录: {}", given);
  return Json("监听成功注册: " + given);
}

}  // namespace orbitane::sessions
