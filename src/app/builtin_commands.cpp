#include "app/builtin_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace orbitane::app {
namespace fs = std::filesystem;
namespace {

// The window-manager attribute that turns off shake-to-minimise, and the value that sets it.
constexpr std::uint32_t kShakeAttribute = 38;
constexpr std::uint32_t kAttributeOn = 1;

// A name that can only mean a file directly inside the folder: not empty, not "." or "..", no
// separator, no drive letter or other colon, no NUL (which would cut the name short).
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Status write_whole_file(const fs::path& path, std::string_view content) {
  // O_NOFOLLOW: a link planted in the folder must not carry the write elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail_text(std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail_text(std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail_text(std::strerror(errno));
  return {};
}

}  // namespace

fs::path BuiltinSettings::default_theme_dir() {
  return fs::path("..") / "apps" / "desktop" / "src" / "modules" / "Artifacts" / "renderers" / "ppt-themes" /
         "definitions";
}

fs::path theme_dir_of(const shell::App& app) {
  auto settings = app.state<BuiltinSettings>();
  return settings ? settings->theme_dir : BuiltinSettings::default_theme_dir();
}

Result<Json> cmd_quit_app(shell::App& app) {
  app.exit(0);
  return Json(nullptr);
}

std::string greet(std::string_view name) {
  return fmt::format("Hello, {}! This greeting comes from the native backend.", name);
}

std::string ping_screen() { return "pong"; }

Result<std::string> save_theme_to_file(const fs::path& theme_dir, std::string_view filename, std::string_view content) {
  std::error_code ec;
  auto st = fs::status(theme_dir, ec);
  if (ec || !fs::exists(st)) return fail("Directory not found: {}", theme_dir.string());
  if (!is_plain_file_name(filename)) return fail("Invalid file name: {}", filename);
  fs::path file = theme_dir / fs::path(filename);
  if (auto w = write_whole_file(file, content); !w) return fail("Failed to write file: {}", w.error());
  return fmt::format("Theme saved to {}", file.string());
}

Status disable_aero_shake(shell::App& app, std::string_view label) {
  auto window = app.window(label);
  if (!window) return fail("未找到窗口: {}", label);
  auto handle = window->native_handle();
  if (!handle) return fail("获取 HWND 失败: {}", handle.error());
  auto platform = app.state<platform::Platform>();
  Status set = platform && platform->window_attributes
                   ? platform->window_attributes->set_attribute(*handle, kShakeAttribute, kAttributeOn)
                   : fail_text("no window attributes on this platform");
  // Plain lines on standard output, as the desktop services write theirs.
  if (set) {
    log::out(fmt::format("[DWM] ✅ 已为窗口 '{}' 禁用 Aero Shake", label));
  } else {
    log::out(fmt::format("[DWM] ⚠️ 窗口 '{}' 禁用 Aero Shake 失败（可能系统版本过低）: {}", label, set.error()));
  }
  return {};
}

Result<Json> cmd_disable_aero_shake(shell::App& app, std::string_view label) {
  if (auto st = disable_aero_shake(app, label); !st) return std::unexpected(std::move(st.error()));
  return Json(nullptr);
}

}  // namespace orbitane::app
