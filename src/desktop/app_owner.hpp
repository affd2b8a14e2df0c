#pragma once
// Who installed an application, and the package tools asked about it: dpkg for the system's
// entries, flatpak and snap for theirs, an AppImage file for a launcher that starts one. The tools
// are found on the op's search path and run to their end within its deadline.
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_catalogue.hpp"
#include "desktop/child_run.hpp"
#include "desktop/skill_ops.hpp"

namespace orbitane::desktop {

struct AppOwner {
  std::string kind;     // "dpkg", "flatpak", "snap", "appimage", "unknown"
  std::string package;  // the package, flatpak id, snap name or AppImage path
  std::string version;
  bool essential = false;
  std::string priority;  // dpkg's: "required", "important", "standard", "optional"...
};

// Runs `tool` (a name looked up on the op's search path) with `args`. Error: the tool is not there,
// cannot be started, or did not finish in time.
Result<ChildRun> run_tool(const SkillOpEnv& env, const std::string& tool, const std::vector<std::string>& args,
                          const platform::SpawnOptions& options = {});

// dpkg's record of an installed package; none when it is not installed.
Result<std::optional<AppOwner>> dpkg_package(const SkillOpEnv& env, const std::string& package);

// The owner of an application's entry.
AppOwner owner_of(const SkillOpEnv& env, const AppEntry& app);

}  // namespace orbitane::desktop
