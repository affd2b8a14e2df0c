/*
 * Makes, locks and removes work folders, using a directory lock to tell those in use from those
 * left behind. A folder is created under a ".new-" name, locked, and only then renamed, so its
 * final name never appears on an unlocked new folder. The cleaner tries the same lock without
 * waiting and deletes only where it gets it. Destroying the owning object removes the folder,
 * unless keep() came first.
 */
#include "kite/work_folder.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.hpp"
#include "core/uuid.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

// The name a folder has while it is made, before it is locked: one no cleaner takes for a live one.
std::string unnamed(std::string_view prefix) { return ".new-" + std::string(prefix); }

}  // namespace

Result<WorkFolder> WorkFolder::make(const fs::path& parent, std::string_view prefix, mode_t mode) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail_text(os_error_text(ec));
  const std::string id = uuid_v4();
  const fs::path first = parent / (unnamed(prefix) + id);
  const fs::path dir = parent / (std::string(prefix) + id);
  if (::mkdir(first.c_str(), mode) != 0) return fail_text(os_error_text(errno));
  // The lock belongs to the open descriptor, not to the name, so it survives the rename.
  UniqueFd lock(::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0 || ::rename(first.c_str(), dir.c_str()) != 0) {
    const int e = errno;
    ::rmdir(first.c_str());
    return fail_text(os_error_text(e));
  }
  return WorkFolder(dir, std::move(lock));
}

// A moved-from path has no guaranteed value, so it is emptied: otherwise the old object's
// destructor could delete the folder the new one owns.
WorkFolder::WorkFolder(WorkFolder&& o) noexcept : path_(std::move(o.path_)), lock_(std::move(o.lock_)) {
  o.path_.clear();
}

// The lock is a member, released only after this body, so cleaners skip the folder during the
// removal.
WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WorkFolder::keep() {
  path_.clear();
  lock_.reset();
}

void remove_stale_work_folders(const fs::path& parent, std::string_view prefix) {
  // Every name starts with an empty prefix, so all of the parent's entries would qualify.
  if (prefix.empty()) return;
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> names;
  const std::string begun = unnamed(prefix);
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) || n.starts_with(begun)) names.emplace_back(n);
  }
  ::closedir(d);
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    const fs::path p = parent / name;
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sb {};
    if (!fd || ::fstat(fd.get(), &sb) != 0 || sb.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live folder
    // An unnamed one may be a maker's between making and locking it.
    if (name.starts_with(begun) && now - std::chrono::system_clock::from_time_t(sb.st_mtime) < std::chrono::minutes(1)) {
      continue;
    }
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

void UnpackFolders::keep(WorkFolder folder) {
  std::lock_guard lock(mu_);
  folders_.push_back(std::move(folder));
}

std::size_t UnpackFolders::size() const {
  std::lock_guard lock(mu_);
  return folders_.size();
}

}  // namespace orbitane::kite
