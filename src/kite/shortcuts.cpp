/*
 * Builds, removes and looks up the pair of desktop files that start the program on a flow or a
 * page. The two create functions fill a Shortcut and hand it to save(), which serializes the .lnk,
 * writes it and then writes the launcher. A flow's picture is first wrapped into an ICO in the
 * cache. Creating, removing and checking derive the path from the name through link_path(), and
 * must keep sharing it, or a shortcut could not be found again.
 */
#include "kite/shortcuts.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/shell_link.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "sessions/staged_file.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The .lnk of a name on the desktop, and its launcher beside it.
fs::path link_path(const fs::path& desktop, std::string_view name) {
  // Different names can meet in one file: "a:b" and "a?b" both give a_b.lnk, and the later save
  // replaces the earlier.
  return desktop / (sanitize_file_name(name) + ".lnk");
}
fs::path launcher_of(const fs::path& link) {
  fs::path p = link;
  p.replace_extension(".desktop");
  return p;
}

// A path as a shortcut text: the empty text when it is not valid UTF-8.
std::string link_text(const fs::path& p) {
  std::string s = p.string();
  return utf8::is_valid(s) ? s : std::string();
}

// Fills and flushes a staged file in the same folder before moving it over the target, so a failed
// write leaves the old file as it was.
Status replace_file(const fs::path& file, std::string_view bytes) {
  auto staged = sessions::StagedFile::create(file.parent_path(), 0644);
  if (!staged) return std::unexpected(staged.error());
  if (auto st = staged->write_all(bytes); !st) return st;
  if (auto st = staged->flush(); !st) return st;
  return staged->replace(file);
}

// The whole content of a regular file (links followed).
Result<std::string> read_regular_file(const fs::path& file) {
  // O_NONBLOCK keeps a named pipe from blocking the open; the type check on the descriptor then
  // turns it away before the first read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail_text(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_text(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail_text("not a regular file");
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(os_error_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The argument is kept in two forms because the two files take it differently: the launcher gets a
// list of separate arguments, the .lnk one command-line string in which blanks must be quoted.
struct Shortcut {
  fs::path link;
  std::string display_name;  // the flow's or app's name, unsanitised
  std::string argument;      // the one argument the program gets, unquoted
  std::string link_arguments;  // the same, quoted for the .lnk
  std::string description;
  std::optional<fs::path> icon;  // none: the program's own icon
  std::string_view icon_error;   // the error prefix when the icon cannot be set
};

// Writes the .lnk and then its launcher.
Status save(const Shortcut& s, const fs::path& exe, platform::DesktopEntries& entries) {
  shell_link::NewLink link;
  link.target = link_text(exe);
  link.arguments = s.link_arguments;
  if (exe.has_parent_path()) link.working_dir = link_text(exe.parent_path());
  link.description = s.description;
  link.icon_location = link_text(s.icon.value_or(exe));
  // Serialized before the disk is touched, so a text that cannot be stored leaves an existing
  // shortcut unchanged.
  auto bytes = shell_link::serialize(link);
  if (!bytes) {
    std::string_view prefix;
    switch (bytes.error().part) {
      case shell_link::LinkPart::target: prefix = "设置目标路径失败: "; break;
      case shell_link::LinkPart::arguments: prefix = "设置参数失败: "; break;
      case shell_link::LinkPart::working_dir: prefix = "设置工作目录失败: "; break;
      case shell_link::LinkPart::description: prefix = "设置描述失败: "; break;
      case shell_link::LinkPart::icon_location: prefix = s.icon_error; break;
    }
    return fail_text(with_cause(prefix, bytes.error().text));
  }
  // A fresh account may have no desktop folder yet: the desktop shows it once it exists.
  std::error_code ec;
  fs::create_directories(s.link.parent_path(), ec);
  if (ec) return fail_text(with_cause("保存快捷方式失败: ", os_error_text(ec)));
  if (auto st = replace_file(s.link, *bytes); !st) return fail_text(with_cause("保存快捷方式失败: ", st.error()));
  platform::LauncherEntry launcher{.name = s.display_name,
                                   .comment = s.description,
                                   .program = exe.string(),
                                   .args = {s.argument},
                                   .working_dir = exe.has_parent_path() ? exe.parent_path().string() : std::string(),
                                   .icon = s.icon ? s.icon->string() : std::string()};
  if (auto st = entries.write_launcher(launcher_of(s.link), launcher); !st) {
    return fail_text(with_cause("保存快捷方式失败: ", st.error()));
  }
  return {};
}

// The flow's picture as an ICO in the icon cache; none (after one line on standard error) when any
// step fails, and the program's icon is used instead.
std::optional<fs::path> cached_icon(const Places& places, const std::string& flow_id, const std::string& icon_path) {
  std::error_code ec;
  (void)fs::status(icon_path, ec);
  if (ec) {
    log::errf("[Shortcut] PNG 图标文件不存在: {}, 将使用默认图标", log::quoted(icon_path));
    return std::nullopt;
  }
  fs::create_directories(places.icon_cache, ec);
  if (ec) {
    log::errf("[Shortcut] 创建图标缓存目录失败: {}, 将使用默认图标", os_error_text(ec));
    return std::nullopt;
  }
  auto png = read_regular_file(icon_path);
  if (!png) {
    log::errf("[Shortcut] 读取 PNG 图标失败: {}, 将使用默认图标", png.error());
    return std::nullopt;
  }
  // Named after the flow id and not its display name, so a renamed flow reuses its icon file and
  // saving again overwrites it.
  const fs::path ico = places.icon_cache / (sanitize_file_name(flow_id) + ".ico");
  if (auto st = replace_file(ico, png_to_ico(*png)); !st) {
    log::errf("[Shortcut] 写入 ICO 文件失败: {}, 将使用默认图标", st.error());
    return std::nullopt;
  }
  log::outf("[Shortcut] ICO 图标已保存到永久位置: {}", ico.string());
  return ico;
}

}  // namespace

std::string quote_argument(std::string_view value, bool always) {
  if (!always && value.find_first_of(" \t\"") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A run at the end stands before the closing quote; left single, it would escape that quote and
  // the argument would not end there.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string png_to_ico(std::string_view png) {
  std::uint8_t width = 0, height = 0;
  // The width lies at bytes 16 to 19 and the height at 20 to 23, behind the 8-byte signature and
  // the length and type of the first chunk, so the data must reach past them before be32() may
  // index it.
  if (png.size() > 24 && png.starts_with(kPngSignature)) {
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    const std::uint32_t w = be32(16), h = be32(20);
    // A side has one byte in the ICO entry, where 0 means 256: 128 is written as 128, and 256 as
    // 0.
    width = w < 256 ? static_cast<std::uint8_t>(w) : 0;
    height = h < 256 ? static_cast<std::uint8_t>(h) : 0;
    log::outf("[Shortcut] 解析到 PNG 尺寸: {}x{} => ICO(w:{}, h:{})", w, h, width, height);
  } else {
    log::err("[Shortcut] 警告: 传入的数据似乎不是合法的 PNG 图片资源！生成的 ICO 可能损坏显示空白。");
  }
  std::string ico;
  ico.reserve(png.size() + 22);
  // ICO numbers are little-endian. Through u32, the low half goes first, so 22 comes out as the
  // hex bytes 16 00 00 00.
  auto u16 = [&](std::uint32_t v) {
    ico += static_cast<char>(v & 0xFF);
    ico += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(0);  // reserved
  u16(1);  // an icon
  u16(1);  // one image
  ico += static_cast<char>(width);
  ico += static_cast<char>(height);
  ico += '\0';  // colour count
  ico += '\0';  // reserved
  u16(1);       // colour planes
  u16(32);      // bits per pixel
  u32(static_cast<std::uint32_t>(png.size()));
  // The offset of the image: 6 bytes of icon header plus one directory entry of 16. It must change
  // if anything more is written before the image.
  u32(22);
  ico += png;
  return ico;
}

Result<std::string> create_desktop_shortcut(const Places& places, const Program& program,
                                            platform::DesktopEntries& entries, const std::string& flow_id,
                                            const std::string& flow_name, const std::optional<std::string>& icon_path) {
  if (!program.executable) return fail_text(with_cause("无法获取应用路径: ", program.executable.error()));
  if (!places.desktop) return fail_text(std::string(kNoDesktopText));
  Shortcut s;
  s.link = link_path(*places.desktop, flow_name);
  s.display_name = flow_name;
  s.argument = "--run-flow=" + flow_id;
  // Quoted for the command line, while the plain form above goes to the launcher: the id "a b"
  // gives --run-flow="a b" here.
  s.link_arguments = "--run-flow=" + quote_argument(flow_id);
  s.description = "Orbitane 流程: " + flow_name;
  if (icon_path) s.icon = cached_icon(places, flow_id, *icon_path);
  // Must follow cached_icon(): when that fails, the icon is none and the program's own one is
  // being set.
  s.icon_error = s.icon ? "设置图标失败: " : "设置默认图标失败: ";
  if (auto st = save(s, *program.executable, entries); !st) return std::unexpected(st.error());
  return "快捷方式已创建: " + s.link.string();
}

Result<std::string> create_applet_shortcut(const Places& places, const Program& program,
                                           platform::DesktopEntries& entries, const std::string& html_path,
                                           const std::string& app_name, const std::optional<std::string>& kite_icon) {
  if (!program.executable) return fail_text(with_cause("无法获取应用路径: ", program.executable.error()));
  if (!places.desktop) return fail_text(std::string(kNoDesktopText));
  Shortcut s;
  s.link = link_path(*places.desktop, app_name);
  s.display_name = app_name;
  s.argument = "--run-app=" + html_path;
  s.link_arguments = "--run-app=" + quote_argument(html_path, true);
  s.description = "Orbitane Applet: " + app_name;
  if (kite_icon) s.icon = fs::path(*kite_icon);
  s.icon_error = "设置默认图标失败: ";
  if (auto st = save(s, *program.executable, entries); !st) return std::unexpected(st.error());
  return "独立应用快捷方式已创建: " + s.link.string();
}

Result<std::string> remove_desktop_shortcut(const Places& places, const std::string& flow_name) {
  if (!places.desktop) return fail_text(std::string(kNoDesktopText));
  const fs::path link = link_path(*places.desktop, flow_name);
  std::error_code ec;
  fs::remove(launcher_of(link), ec);  // goes with its shortcut; a missing one is fine
  (void)fs::symlink_status(link, ec);
  // symlink_status() looks at the link itself, so a .lnk that is a dangling symbolic link still
  // counts as present and is removed.
  if (ec) return std::string("快捷方式不存在，无需删除");
  // remove() returns false without an error when the file went away after the test above; that
  // counts as deleted.
  if (!fs::remove(link, ec) && ec) return fail_text(with_cause("删除快捷方式失败: ", os_error_text(ec)));
  return "快捷方式已删除: " + link.string();
}

Result<bool> check_desktop_shortcut_exists(const Places& places, const std::string& flow_name) {
  if (!places.desktop) return fail_text(std::string(kNoDesktopText));
  std::error_code ec;
  (void)fs::status(link_path(*places.desktop, flow_name), ec);
  // The answer comes from the .lnk alone: the launcher is not looked at, and a path that cannot be
  // examined counts as absent.
  return !ec;
}

}  // namespace orbitane::kite
