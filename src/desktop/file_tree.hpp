#pragma once
// File trees reached through descriptors: every name below a folder the caller opened is opened
// with openat and O_NOFOLLOW, so a folder swapped for a link while an op runs is refused, never
// followed out of the tree. Used by the copy, move, launcher and clean-up ops.
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace orbitane::desktop {

struct SkillOpEnv;

// The folder holding `path` (opened as named, links followed: it is the caller's own path) and
// the last name of the path. Error: the path has no last name (a root, "..", "."), or the folder
// cannot be opened.
struct ParentDir {
  UniqueFd fd;
  std::string name;
};
Result<ParentDir> open_parent(const std::filesystem::path& path);

// Opens the folder `name` in `dir`, refusing a link.
Result<UniqueFd> open_dir_at(int dir, const std::string& name);

// True when the folder `dir` is the folder `folder` (by device and inode) or lies below it.
Result<bool> lies_within(int dir, const struct stat& folder);

// Makes a new entry under `name`, or under the first free suffixed_name(name, n) when
// that is taken: `make(name)` returns 0 or an errno value, EEXIST meaning "taken, try the next".
// Answers the name used. Error: the system's text for any other failure.
Result<std::string> make_without_overwrite(const std::string& name,
                                           const std::function<int(const std::string&)>& make);

struct CopyOptions {
  bool sync = false;  // flush every file and folder written (a move across file systems)
  const SkillOpEnv* env = nullptr;  // checked between entries for the deadline
};

// Copies the entry `src_name` of `src_dir` (a file, folder with everything below it, or link as
// a link) to `dst_dir` under a free name (make_without_overwrite). Modes and modification times
// are kept; devices, pipes and sockets are left out. Answers the name used.
Result<std::string> copy_entry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                               const CopyOptions& options);

// Removes the entry `name` of `dir`, a folder with everything below it (links are removed, not
// followed).
Status remove_entry(int dir, const std::string& name, const SkillOpEnv* env = nullptr);

// The system's text for errno `code` and the path it concerns: "<path>: No such file or directory".
std::string path_error(const std::filesystem::path& path, int code);

}  // namespace orbitane::desktop
