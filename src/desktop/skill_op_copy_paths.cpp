// copy_paths {sources, destination, intoFolder}: copies files, folders (with everything below)
// and links (as links), never over what exists: a taken name becomes "name (2)".
#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "desktop/transfer.hpp"

namespace orbitane::desktop::ops {

Result<OrderedJson> copy_paths(SkillOpEnv& env, const OpArgs& args) {
  return transfer_paths(env, args, [&](int src_dir, const std::string& src_name, int dst_dir, const std::string& name) {
    return copy_entry(src_dir, src_name, dst_dir, name, CopyOptions{.sync = false, .env = &env});
  });
}

}  // namespace orbitane::desktop::ops
