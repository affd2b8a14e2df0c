#pragma once
// The common road of copy_paths and move_paths: where each source goes, the checks made before
// anything moves, and the record answered.
#include <functional>
#include <string>

#include "desktop/skill_ops.hpp"

namespace orbitane::desktop {

// Puts the entry `src_name` of folder `src_dir` into folder `dst_dir` under `dst_name` or a free
// suffixed name; answers the name used.
using TransferAction =
    std::function<Result<std::string>(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name)>;

// {sources, destination, intoFolder}: the destination is a folder to put each source in when it
// is an existing folder, when intoFolder is set or when there are several sources (made when
// missing then); otherwise it is the new path of the one source. A folder is never put into
// itself or below itself. Answers {status ("success", "partial", "error" when nothing went),
// results [{source, destination, status "ok"/"error", renamed, error}], successCount, failCount}.
Result<OrderedJson> transfer_paths(SkillOpEnv& env, const OpArgs& args, const TransferAction& action);

}  // namespace orbitane::desktop
