#pragma once
// The ops of desktop_skill_op, one file each; the table in skill_ops.cpp names them with their
// arguments.
#include "desktop/skill_ops.hpp"

namespace orbitane::desktop::ops {

// What an op answers when it cannot start at all (no source, no tool to read an archive).
inline OrderedJson error_record(std::string message) {
  OrderedJson o = OrderedJson::object();
  o["status"] = "error";
  o["message"] = std::move(message);
  return o;
}

Result<OrderedJson> list_tree(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> copy_paths(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> move_paths(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> disk_usage(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> env_info(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> kill_by_name(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> compress(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> decompress(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> list_archive(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> create_launcher(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> deep_clean(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> app_catalogue(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> app_lookup(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> app_remove(SkillOpEnv& env, const OpArgs& args);
Result<OrderedJson> default_app(SkillOpEnv& env, const OpArgs& args);

}  // namespace orbitane::desktop::ops
