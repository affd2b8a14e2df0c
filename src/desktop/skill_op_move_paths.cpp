// move_paths {sources, destination, intoFolder}: renames in place when source and destination
// share a file system, never over what exists (a taken name becomes "name (2)", decided by the
// rename itself, so nothing that appears meanwhile is replaced). Across file systems the entry is
// copied, flushed to disk, and only then removed from where it was; a copy that fails leaves the
// source whole and removes what it had written.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "desktop/transfer.hpp"

namespace orbitane::desktop::ops {

Result<OrderedJson> move_paths(SkillOpEnv& env, const OpArgs& args) {
  return transfer_paths(env, args, [&](int src_dir, const std::string& src_name, int dst_dir,
                                       const std::string& name) -> Result<std::string> {
    bool across = false;
    auto renamed = make_without_overwrite(name, [&](const std::string& candidate) {
      if (::renameat2(src_dir, src_name.c_str(), dst_dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return 0;
      if (errno == EXDEV) {
        across = true;
        return 0;
      }
      return errno;
    });
    if (!renamed || !across) return renamed;
    auto copied = copy_entry(src_dir, src_name, dst_dir, name, CopyOptions{.sync = true, .env = &env});
    if (!copied) return copied;
    if (::fsync(dst_dir) != 0) {
      int e = errno;
      (void)remove_entry(dst_dir, *copied);
      return fail_text(std::strerror(e));
    }
    if (auto removed = remove_entry(src_dir, src_name); !removed) {
      return fail("copied to \"{}\" but the source could not be removed: {}", *copied, removed.error());
    }
    return copied;
  });
}

}  // namespace orbitane::desktop::ops
