/*
 * Works out which packaging system an application's entry came from, by cheap evidence first and
 * by asking dpkg last. owner_of decides from the entry's source, then from the program in its Exec
 * line, and otherwise runs dpkg-query through run_tool and fills in the details with dpkg_package.
 * A failing query is not passed on as an error there: the owner becomes "unknown".
 */
#include "desktop/app_owner.hpp"

#include <chrono>

#include "core/desktop_entry.hpp"
#include "core/trim.hpp"
#include "platform/platform.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;

Result<ChildRun> run_tool(const SkillOpEnv& env, const std::string& tool, const std::vector<std::string>& args,
                          const platform::SpawnOptions& options) {
  if (!env.platform || !env.platform->processes) return fail_text("child processes are not available");
  auto program = desktop_entry::find_on_path(tool, env.places.search_path);
  if (!program) return fail("{} is not installed", tool);
  // The op's deadline can shorten the wait but not stretch it beyond ten minutes.
  auto deadline = std::min(env.deadline, std::chrono::steady_clock::now() + std::chrono::minutes(10));
  platform::SpawnOptions o = options;
  // emplace leaves an LC_ALL given by the caller in place; otherwise the fixed locale keeps the
  // output parseable.
  o.env.emplace("LC_ALL", "C.UTF-8");
  return run_to_end(*env.platform->processes, *program, args, deadline, o);
}

Result<std::optional<AppOwner>> dpkg_package(const SkillOpEnv& env, const std::string& package) {
  auto r = run_tool(env, "dpkg-query", {"-W", "-f=${Package}\t${Version}\t${Essential}\t${Priority}\t${Status}\n", "--", package});
  if (!r) return std::unexpected(r.error());
  // A non-zero exit means no such package, so the answer is none; only a tool that could not be
  // run is an error.
  if (r->code != 0) return std::optional<AppOwner>();
  std::string_view line = r->out;
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> f;
  // Empty fields are kept, so the positions stay fixed even when Essential or Priority is blank.
  for (std::size_t start = 0;;) {
    auto tab = line.find('\t', start);
    f.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // "install ok installed" passes; "not-installed" has the same ending and needs its own test.
  if (f.size() < 5 || f[0] != package || !f[4].ends_with("installed") || f[4].find("not-installed") != std::string::npos) {
    return std::optional<AppOwner>();
  }
  AppOwner o;
  o.kind = "dpkg";
  o.package = f[0];
  o.version = f[1];
  o.essential = f[2] == "yes";
  o.priority = f[3];
  return std::optional<AppOwner>(std::move(o));
}

AppOwner owner_of(const SkillOpEnv& env, const AppEntry& app) {
  AppOwner o;
  if (app.source == "flatpak") return {"flatpak", app.id, "", false, ""};
  if (app.source == "snap") {
    // Snap exports are named "<snap>_<app>.desktop".
    return {"snap", app.file.stem().string().substr(0, app.file.stem().string().find('_')), "", false, ""};
  }
  if (auto args = desktop_entry::exec_arguments(app.exec); args && !args->empty()) {
    std::string program = args->front() == "env" && args->size() > 1 ? (*args)[1] : args->front();
    std::string lower = program;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with(".appimage")) return {"appimage", program, "", false, ""};
  }
  // dpkg -S names the package that owns the file: "pkg: /usr/share/applications/x.desktop".
  auto r = run_tool(env, "dpkg-query", {"-S", "--", app.file.string()});
  if (r && r->code == 0) {
    std::string_view line = r->out;
    line = line.substr(0, line.find('\n'));
    if (!line.starts_with("diversion by")) {
      // Cutting at the first colon also drops an architecture: "libc6:amd64: /usr/x" gives
      // "libc6".
      auto colon = line.find(':');
      std::string pkg(trim(line.substr(0, colon)));
      // A comma means several packages share the path, so no single owner is named.
      if (pkg.find(',') == std::string::npos && !pkg.empty()) {
        if (auto info = dpkg_package(env, pkg); info && *info) return **info;
        o.kind = "dpkg";
        o.package = pkg;
        return o;
      }
    }
  }
  o.kind = "unknown";
  return o;
}

}  // namespace orbitane::desktop
