// kill_by_name {names}: ends every process whose name is exactly one of the names (letter case
// aside, a trailing ".exe" dropped), never one whose name merely contains it ("QQ" spares
// "QQMusic"), and never this process. Answers {success, method "by_name", searchNames, killed
// [{pid, name}], message "已终止 n 个进程 (names)" or "未找到匹配的运行进程"}.
#include <set>

#include <unistd.h>

#include "core/utf8.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "platform/platform.hpp"
#include "platform/system_info.hpp"

namespace orbitane::desktop::ops {

Result<OrderedJson> kill_by_name(SkillOpEnv& env, const OpArgs& args) {
  if (!env.platform || !env.platform->system_info) return fail_text("the process table is not available");
  std::set<std::string> wanted;
  OrderedJson search = OrderedJson::array();
  for (auto name : args.texts("names")) {
    std::string lower = utf8::to_lower(utf8::trim_space(name));
    if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    if (lower.empty() || !wanted.insert(lower).second) continue;
    search.push_back(lower);
  }
  auto sample = env.platform->system_info->sample();
  if (!sample) return fail_text(sample.error());
  const auto self = static_cast<std::uint32_t>(::getpid());
  OrderedJson killed = OrderedJson::array();
  std::vector<std::string> names;
  for (const auto& p : sample->processes) {
    if (p.pid == self || !wanted.contains(utf8::to_lower(utf8::lossy(p.name)))) continue;
    if (env.platform->system_info->kill(p.pid, p.start_ticks) != platform::KillOutcome::killed) continue;
    OrderedJson k = OrderedJson::object();
    k["pid"] = p.pid;
    k["name"] = utf8::lossy(p.name);
    killed.push_back(std::move(k));
    if (std::ranges::find(names, utf8::lossy(p.name)) == names.end()) names.push_back(utf8::lossy(p.name));
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  OrderedJson out = OrderedJson::object();
  out["success"] = !killed.empty();
  out["method"] = "by_name";
  out["searchNames"] = std::move(search);
  out["message"] = killed.empty() ? std::string("未找到匹配的运行进程")
                                  : fmt::format("已终止 {} 个进程 ({})", killed.size(), joined);
  out["killed"] = std::move(killed);
  return out;
}

}  // namespace orbitane::desktop::ops
