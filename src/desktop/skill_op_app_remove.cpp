// app_remove {kind, package, dryRun = false}: uninstalls exactly the package app_lookup named.
// dpkg: refused for Essential, required and important packages, and whenever the removal would
// take other packages with it (a simulated run lists what would go); then apt-get through pkexec,
// which asks for the password. flatpak: flatpak uninstall; snap: snap remove; an AppImage in the
// home folder: the file. Each is checked afterwards. dryRun answers what would be done. Answers
// {status ("removed", "planned", "refused", "cancelled", "failed"), kind, package, removes,
// command, output, message}.
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/desktop_entry.hpp"
#include "core/paths.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "desktop/app_owner.hpp"
#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;
namespace {

// Carries one uninstall request from its checks to a verdict. A single Report is filled in as the
// steps go and is handed back by done() at whichever step ends the run. The steps keep one order:
// check what is there, fill in "removes" and "command", stop here for a dry run, act, then judge
// the outcome. A malformed argument or a failed tool call comes back as the Result's error, while
// outcomes such as not installed, refused or cancelled are ordinary answers with a status.
constexpr std::size_t kOutputShown = 500;

// Both sets extend letters and digits: `extra_first` for the first character, `extra` for all of
// them. Callers here pass an empty `extra_first`, so a name cannot begin with "-" and be read as
// an option by the tool it is handed to: "g++" passes with "+.-:", "-y" does not.
bool name_of(std::string_view s, std::string_view extra_first, std::string_view extra) {
  if (s.empty()) return false;
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  auto ok = [](char c, std::string_view more) {
    return std::isalnum(static_cast<unsigned char>(c)) || more.find(c) != std::string_view::npos;
  };
  if (!ok(s.front(), extra_first)) return false;
  return std::ranges::all_of(s, [&](char c) { return ok(c, extra); });
}

// The answer under construction. Every field is set up front, so each exit has the same shape, and
// the status stays "failed" until done() sets another.
struct Report {
  OrderedJson o = OrderedJson::object();
  Report(std::string_view kind, std::string_view package) {
    o["status"] = "failed";
    o["kind"] = kind;
    o["package"] = utf8::lossy(package);
    o["removes"] = OrderedJson::array();
    o["command"] = "";
    o["output"] = "";
    o["message"] = "";
  }
  // Moves the answer out, so the report is spent afterwards: call it last and return its result.
  OrderedJson done(std::string_view status, std::string message) {
    o["status"] = status;
    o["message"] = std::move(message);
    return std::move(o);
  }
  // Replaces earlier output, so after a real removal the answer shows that run and not the
  // simulation. The cut goes through floor_boundary so that it does not split a UTF-8 character.
  void output(const ChildRun& r) {
    std::string text(trim(utf8::lossy(r.out + r.err)));
    o["output"] = text.substr(0, utf8::floor_boundary(text, std::min(text.size(), kOutputShown)));
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// pkexec answers 126 when the password dialog was dismissed and 127 when it was refused.
bool dismissed(int code) { return code == 126 || code == 127; }

// Expects `rep` to be fresh. The name is checked before any command sees it; ":" is allowed for
// names with an architecture, such as "libc6:i386".
Result<OrderedJson> remove_dpkg(SkillOpEnv& env, const std::string& pkg, bool dry, Report& rep) {
  if (!name_of(pkg, "", "+.-:")) return fail("app_remove: \"{}\" is not a package name", pkg);
  auto info = dpkg_package(env, pkg);
  if (!info) return std::unexpected(info.error());
  // Two layers: the outer result is whether the query worked, the inner one whether the package is
  // installed.
  if (!*info) return rep.done("failed", fmt::format("软件包 {} 未安装", pkg));
  rep.o["version"] = (*info)->version;
  if ((*info)->essential || (*info)->priority == "required" || (*info)->priority == "important") {
    return rep.done("refused", fmt::format("拒绝卸载：「{}」是系统必需的软件包，无法通过此技能卸载。", pkg));
  }
  // What the removal would take: "Remv name [version]" lines of a simulated run.
  auto sim = run_tool(env, "apt-get", {"-s", "remove", pkg});
  if (!sim) return std::unexpected(sim.error());
  rep.output(*sim);
  if (sim->code != 0) return rep.done("failed", "卸载模拟失败: " + rep.o["output"].get<std::string>());
  std::vector<std::string> removes;
  std::string_view out = sim->out;
  // Reads the full output, not the shortened copy in the report, so a long list is not cut. "Remv
  // foo [1.2]" loses its first 5 characters and ends at the next space, giving "foo". A last line
  // without a newline empties `out` and ends the loop.
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (!line.starts_with("Remv ")) continue;
    line.remove_prefix(5);
    removes.emplace_back(line.substr(0, line.find(' ')));
  }
  // Filled before the refusal below, so a refused answer also lists what would have gone.
  for (const auto& r : removes) rep.o["removes"].push_back(r);
  std::vector<std::string> others;
  for (const auto& r : removes) {
    // Names are compared without their architecture too, so "foo" in the list is not taken for
    // another package when "foo:amd64" was asked for.
    if (r != pkg && r.substr(0, r.find(':')) != pkg.substr(0, pkg.find(':'))) others.push_back(r);
  }
  if (!others.empty()) {
    return rep.done("refused", fmt::format("拒绝卸载：卸载「{}」还会删除其他软件包: {}", pkg, joined(others)));
  }
  auto apt = desktop_entry::find_on_path("apt-get", env.places.search_path).value_or("/usr/bin/apt-get");
  rep.o["command"] = "pkexec " + apt + " remove -y " + pkg;
  if (dry) return rep.done("planned", fmt::format("将卸载软件包 {}", pkg));
  auto run = run_tool(env, "pkexec", {apt, "remove", "-y", pkg});
  if (!run) return std::unexpected(run.error());
  rep.output(*run);
  if (dismissed(run->code)) return rep.done("cancelled", "已取消：未获得管理员授权");
  // Success is decided by asking dpkg again, not by the exit code; a query that itself fails does
  // not count as removed.
  auto after = dpkg_package(env, pkg);
  if (after && !*after) return rep.done("removed", fmt::format("「{}」已成功卸载。", pkg));
  return rep.done("failed", fmt::format("卸载程序执行失败 ({})，「{}」仍已安装。", run->code, pkg));
}

// flatpak and snap: the tool's own check, removal and check again.
Result<OrderedJson> remove_with(SkillOpEnv& env, const std::string& tool, const std::vector<std::string>& check,
                                const std::vector<std::string>& remove, const std::string& pkg, bool dry, Report& rep) {
  // Exit code 0 of `check` means installed. The same command runs again after the removal, where a
  // nonzero code means gone.
  auto before = run_tool(env, tool, check);
  if (!before) return std::unexpected(before.error());
  if (before->code != 0) return rep.done("failed", fmt::format("{} 未安装", pkg));
  rep.o["removes"].push_back(pkg);
  // This string is only for the answer; run_tool gets the arguments as separate words.
  std::string command = tool;
  for (const auto& a : remove) command += " " + a;
  rep.o["command"] = command;
  if (dry) return rep.done("planned", fmt::format("将卸载 {}", pkg));
  auto run = run_tool(env, tool, remove);
  if (!run) return std::unexpected(run.error());
  rep.output(*run);
  if (dismissed(run->code) && tool == "pkexec") return rep.done("cancelled", "已取消：未获得管理员授权");
  auto after = run_tool(env, tool, check);
  if (after && after->code != 0) return rep.done("removed", fmt::format("「{}」已成功卸载。", pkg));
  return rep.done("failed", fmt::format("卸载程序执行失败 ({})，「{}」仍已安装。", run->code, pkg));
}

Result<OrderedJson> remove_appimage(SkillOpEnv& env, const std::string& path, bool dry, Report& rep) {
  // Normalising comes before the home test, so ".." cannot slip past it: with home "/home/u",
  // "/home/u/../x/a.AppImage" becomes "/home/x/a.AppImage" and is refused.
  const fs::path file = fs::path(path).lexically_normal();
  std::string lower = file.filename().string();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!file.is_absolute() || !lower.ends_with(".appimage") || !paths::is_within(env.places.home, file) ||
      file == env.places.home.lexically_normal()) {
    return rep.done("refused", fmt::format("拒绝卸载：{} 不是主文件夹中的 AppImage", path));
  }
  auto parent = open_parent(file);
  struct stat st;
  // The link itself is examined, not its target, so a symbolic link named like an AppImage ends
  // here as "failed".
  if (!parent || ::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return rep.done("failed", fmt::format("{} 不存在", path));
  }
  rep.o["removes"].push_back(utf8::lossy(file.native()));
  rep.o["command"] = "rm " + file.string();
  if (dry) return rep.done("planned", fmt::format("将删除 {}", path));
  // Uses the same folder descriptor as the check above, so renaming the folder in between does not
  // redirect the deletion. Its return value is the verdict; no second look follows.
  if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) {
    return rep.done("failed", fmt::format("删除失败: {}", path_error(file, errno)));
  }
  return rep.done("removed", fmt::format("「{}」已成功删除。", file.filename().string()));
}

}  // namespace

// The flatpak and snap names are checked here because remove_with passes its arguments on as
// given; the dpkg and AppImage branches check their own. An unknown kind is an error, not a
// "failed" answer.
Result<OrderedJson> app_remove(SkillOpEnv& env, const OpArgs& args) {
  const std::string kind = args.text("kind"), pkg = args.text("package");
  const bool dry = args.flag("dryRun", false);
  Report rep(kind, pkg);
  if (kind == "dpkg") return remove_dpkg(env, pkg, dry, rep);
  if (kind == "flatpak") {
    if (!name_of(pkg, "", "._-")) return fail("app_remove: \"{}\" is not a flatpak id", pkg);
    return remove_with(env, "flatpak", {"info", pkg}, {"uninstall", "-y", "--noninteractive", pkg}, pkg, dry, rep);
  }
  if (kind == "snap") {
    if (!name_of(pkg, "", "-")) return fail("app_remove: \"{}\" is not a snap name", pkg);
    return remove_with(env, "snap", {"list", pkg}, {"remove", pkg}, pkg, dry, rep);
  }
  if (kind == "appimage") return remove_appimage(env, pkg, dry, rep);
  return fail("app_remove: kind must be dpkg, flatpak, snap or appimage, not \"{}\"", kind);
}

}  // namespace orbitane::desktop::ops
