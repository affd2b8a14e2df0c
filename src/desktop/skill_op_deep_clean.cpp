// deep_clean {ids, cleanAppData = false, cleanStartup = true, dryRun = false}: removes what an
// application left in the user's own folders, matched by its ids exactly (never a name that
// merely contains one): its launchers (~/.local/share/applications/ID.desktop and the desktop
// folder's ID.desktop), with cleanStartup its autostart entry, with cleanAppData its folders in
// ~/.config, ~/.local/share, ~/.cache and ~/.var/app. Nothing outside the home folder, nor the
// home folder itself, is touched; a link is removed, never followed. dryRun answers the paths that
// would go. Answers {status ("success", "partial", "failed"), cleanedPaths, errors [{path, error}],
// dryRun}.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;

Result<OrderedJson> deep_clean(SkillOpEnv& env, const OpArgs& args) {
  const auto& p = env.places;
  std::vector<std::string> ids;
  for (const auto& id : args.texts("ids")) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find_first_of("*?[") != std::string::npos) {
      return fail("deep_clean: \"{}\" is not an application id", id);
    }
    ids.push_back(id);
  }
  const bool dry = args.flag("dryRun", false);
  std::vector<fs::path> wanted;
  for (const auto& id : ids) {
    wanted.push_back(p.data_home / "applications" / (id + ".desktop"));
    wanted.push_back(p.desktop / (id + ".desktop"));
    if (args.flag("cleanStartup", true)) wanted.push_back(p.config_home / "autostart" / (id + ".desktop"));
    if (args.flag("cleanAppData", false)) {
      for (const fs::path& base : {p.config_home, p.data_home, p.cache_home, p.home / ".var/app"}) wanted.push_back(base / id);
    }
  }
  const fs::path home = p.home.lexically_normal();
  OrderedJson cleaned = OrderedJson::array(), errors = OrderedJson::array();
  for (const auto& path : wanted) {
    if (auto t = env.check_time(); !t) return std::unexpected(t.error());
    const fs::path normal = path.lexically_normal();
    auto error = [&](std::string why) {
      OrderedJson e = OrderedJson::object();
      e["path"] = utf8::lossy(normal.native());
      e["error"] = std::move(why);
      errors.push_back(std::move(e));
    };
    if (home.empty() || home == "/" || normal == home || !paths::is_within(home, normal)) {
      error("outside the home folder");
      continue;
    }
    // Down from the home folder one name at a time: a folder on the way that is a link (a
    // ~/.config pointing elsewhere) is not followed.
    UniqueFd at(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path rel = normal.lexically_relative(home);
    std::vector<std::string> names;
    for (const auto& part : rel) names.push_back(part.string());
    bool reached = static_cast<bool>(at);
    for (std::size_t i = 0; reached && i + 1 < names.size(); ++i) {
      struct stat step;
      if (::fstatat(at.get(), names[i].c_str(), &step, AT_SYMLINK_NOFOLLOW) != 0) {
        reached = false;  // missing: nothing to clean
        break;
      }
      auto next = S_ISDIR(step.st_mode) ? open_dir_at(at.get(), names[i]) : Result<UniqueFd>(fail_text(""));
      if (!next) {
        error("reached through a link or a file, not a folder");
        reached = false;
        break;
      }
      at = std::move(*next);
    }
    struct stat st;
    if (!reached || ::fstatat(at.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!dry) {
      if (auto r = remove_entry(at.get(), names.back(), &env); !r) {
        error(r.error());
        continue;
      }
    }
    cleaned.push_back(utf8::lossy(normal.native()));
  }
  OrderedJson o = OrderedJson::object();
  o["status"] = errors.empty() ? "success" : cleaned.empty() ? "failed" : "partial";
  o["dryRun"] = dry;
  o["cleanedPaths"] = std::move(cleaned);
  o["errors"] = std::move(errors);
  return o;
}

}  // namespace orbitane::desktop::ops
