// create_launcher {targetPath, shortcutName, location}: a launcher "<shortcutName>.desktop" that
// opens the target with the desktop's opener (its folder as the working folder), in the XDG
// desktop folder for "Desktop", "桌面" or no location, else in the folder given. A taken name is
// never replaced: "name (2).desktop". Answers {status, shortcutPath, message}.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/desktop_entry.hpp"
#include "core/utf8.hpp"
#include "desktop/file_tree.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/platform.hpp"

namespace orbitane::desktop::ops {
namespace fs = std::filesystem;

Result<OrderedJson> create_launcher(SkillOpEnv& env, const OpArgs& args) {
  if (!env.platform || !env.platform->desktop_entries) return fail_text("创建快捷方式失败: desktop entries are not available");
  const fs::path target = args.path("targetPath");
  const std::string name = args.text("shortcutName");
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("创建快捷方式失败: \"{}\" is not a file name", name);
  }
  const std::string location = args.text("location", "Desktop");
  fs::path folder;
  if (location.empty() || location == "Desktop" || location == "桌面") {
    folder = env.places.desktop;
  } else if (location.front() == '/' || location.front() == '~') {
    folder = location.front() == '~' ? env.places.home / fs::path(location).relative_path().lexically_relative("~")
                                     : fs::path(location);
  } else {
    return fail("创建快捷方式失败: the location must be Desktop or an absolute folder, not \"{}\"", location);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建快捷方式失败: {}", path_error(folder, ec.value()));
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("创建快捷方式失败: {}", path_error(folder, errno));

  // The name is taken first (an empty file of ours), then the launcher is written over it.
  auto taken = make_without_overwrite(name + ".desktop", [&](const std::string& candidate) {
    int fd = ::openat(dir.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
  if (!taken) return fail("创建快捷方式失败: {}", taken.error());
  const fs::path file = folder / *taken;
  platform::LauncherEntry entry;
  entry.name = name;
  entry.program = desktop_entry::find_on_path("xdg-open", env.places.search_path).value_or("/usr/bin/xdg-open");
  entry.args = {target.string()};
  entry.working_dir = target.parent_path().string();
  if (auto w = env.platform->desktop_entries->write_launcher(file, entry); !w) {
    ::unlinkat(dir.get(), taken->c_str(), 0);
    return fail("创建快捷方式失败: {}", w.error());
  }
  OrderedJson o = OrderedJson::object();
  o["status"] = "success";
  o["shortcutPath"] = utf8::lossy(file.native());
  o["message"] = fmt::format("快捷方式 \"{}\" 已创建于 {}", name, utf8::lossy(folder.native()));
  return o;
}

}  // namespace orbitane::desktop::ops
