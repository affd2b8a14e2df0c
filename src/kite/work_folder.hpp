#pragma once
// Folders of this process's own, "<prefix><uuid>": made (mode 0700 unless asked otherwise, so that
// what a package holds is readable by this user alone), held locked while the object lives and
// removed with everything in it when it goes. A folder left by a process that was killed is
// unlocked, so the next user of the same prefix removes it (remove_stale_work_folders); folders
// of other live processes stay.
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace orbitane::kite {

class WorkFolder {
 public:
  // Makes <parent>/<prefix><uuid>, the parent folders too. It appears under that name only once
  // locked. Error: the system's text.
  static Result<WorkFolder> make(const std::filesystem::path& parent, std::string_view prefix, mode_t mode = 0700);
  WorkFolder(WorkFolder&& o) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();
  const std::filesystem::path& path() const { return path_; }
  // Lets the folder stay (it was moved into its final place): neither locked nor removed.
  void keep();

 private:
  WorkFolder(std::filesystem::path p, UniqueFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Removes the folders <parent>/<prefix>… of this user that no live WorkFolder holds, and the
// unnamed beginnings of such folders that are older than a minute.
void remove_stale_work_folders(const std::filesystem::path& parent, std::string_view prefix);

// The unpack folders of this process: each stays while the process runs (its mini-app window
// serves the page from there) and is removed with this object, when the application ends.
// Thread-safe.
class UnpackFolders {
 public:
  void keep(WorkFolder folder);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<WorkFolder> folders_;
};

}  // namespace orbitane::kite
