/*
 * Maps the name shown on a desktop or file-manager element to something on disk: the target of a
 * matching launcher, a file or folder, or one of the user's standard folders. resolve_shell_item
 * drives two independent lookups, one for shortcuts and one for paths, and both can fill the same
 * result. The folders to search are worked out from environment variables on each call, with
 * nothing cached. Names are compared in lower case, so helpers that take a key or lower_name
 * expect it lowered already. A folder that cannot be opened is passed over and the search goes on.
 */
#include "uia/shell_items.hpp"

#include <array>
#include <cstdlib>

#include "core/desktop_entry.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/shell_link.hpp"
#include "core/utf8.hpp"
#include "platform/accessibility.hpp"

namespace orbitane::uia {
namespace fs = std::filesystem;
namespace {

// The search starts at level 0 and gives up above this value, so the start folder and three levels
// of subfolders are read. The bound also ends the descent where a linked folder leads back to one
// of its parents.
constexpr int kShortcutDepth = 3;

// The Windows shell's processes, then this desktop's: file managers (their folder windows and
// desktop icons), desktop-icon programs, and the panels and shells that hold the program menus.
constexpr std::array<std::string_view, 17> kShellProcesses = {
    "explorer.exe", "shellexperiencehost.exe", "nautilus",    "nemo",        "nemo-desktop", "caja",
    "thunar",       "dolphin",                 "pcmanfm",     "pcmanfm-qt",  "xfdesktop",    "gnome-shell",
    "plasmashell",  "xfce4-panel",             "mate-panel",  "lxpanel",     "lxqt-panel"};

// One row per standard folder. The keys are compared with a lowered name, so they must be written
// in lower case; label is what the result carries, whichever key matched.
struct FolderKind {
  std::string_view label;
  std::array<std::string_view, 3> keys;  // empty entries unused
  std::string_view english;              // the folder's name in a Windows profile
  std::string_view xdg_key;              // its key in user-dirs.dirs
  // Subfolder names tried below each OneDrive root, in this order; empty entries are skipped.
  std::array<std::string_view, 2> onedrive;
  bool public_desktop;
};

// The desktop row must stay first, because shortcut_folders takes element 0 as the desktop folder.
constexpr std::array<FolderKind, 6> kFolderKinds = {{
    {"桌面", {"桌面", "desktop", ""}, "Desktop", "XDG_DESKTOP_DIR", {"Desktop", ""}, true},
    {"文档", {"文档", "document", "documents"}, "Documents", "XDG_DOCUMENTS_DIR", {"Documents", "文档"}, false},
    {"下载", {"下载", "download", "downloads"}, "Downloads", "XDG_DOWNLOAD_DIR", {"Downloads", ""}, false},
    {"图片", {"图片", "picture", "pictures"}, "Pictures", "XDG_PICTURES_DIR", {"Pictures", "图片"}, false},
    {"音乐", {"音乐", "music", ""}, "Music", "XDG_MUSIC_DIR", {"Music", "音乐"}, false},
    {"视频", {"视频", "video", "videos"}, "Videos", "XDG_VIDEOS_DIR", {"Videos", "视频"}, false},
}};

// A folder variable that counts: set, valid UTF-8, an absolute path and, with `non_blank`, not
// blank after trimming. The value is used untrimmed. (A relative value would name a folder below
// whatever the working folder happens to be.)
std::optional<fs::path> env_root(const char* name, bool non_blank) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!utf8::is_valid(s) || (non_blank && utf8::trim_space(s).empty())) return std::nullopt;
  fs::path p(s);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Several of these variables may name the same folder. Repeats are kept here; file_item_folders
// drops them when it builds its list.
std::vector<fs::path> onedrive_roots() {
  std::vector<fs::path> roots;
  for (const char* name : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    if (auto r = env_root(name, true)) roots.push_back(std::move(*r));
  }
  return roots;
}

// This desktop's folder of a kind: its user-dirs.dirs entry, else HOME/<English name>.
std::optional<fs::path> xdg_folder(const FolderKind& kind) {
  // Without a usable HOME there is no folder at all, even if the entry itself would be absolute.
  // Whether the folder exists is left to the callers.
  auto home = env_root("HOME", true);
  if (!home) return std::nullopt;
  if (auto d = paths::xdg_user_dir(kind.xdg_key, *home)) return d;
  return *home / kind.english;
}

// Expects a trimmed, lowered key. The fixed names of all kinds are tried before the localised
// ones, so "music" means the music row even if another kind's folder happens to be called that.
// The result points into the static table and stays valid.
const FolderKind* folder_kind(const std::string& key) {
  for (const auto& k : kFolderKinds) {
    for (auto name : k.keys) {
      if (!name.empty() && name == key) return &k;
    }
  }
  // The localised name of the desktop's folder ("Schreibtisch", "Bureau"), as its file manager shows it.
  auto home = env_root("HOME", true);
  for (const auto& k : kFolderKinds) {
    auto d = xdg_folder(k);
    // In user-dirs.dirs a folder set to the home folder counts as disabled; without this test the
    // home folder's own name would match a kind. A path ending in a slash has an empty filename
    // and is skipped too.
    if (!d || (home && *d == *home) || d->filename().empty()) continue;
    if (utf8::to_lower(utf8::lossy(d->filename().string())) == key) return &k;
  }
  return nullptr;
}

// Any error counts as not a folder, and links are followed.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Keeps the native path so that file_item_folders can open the folder; conversion to text waits
// until a result is handed out.
struct FoundFolder {
  fs::path path;
  std::string label;
};

std::optional<FoundFolder> special_folder(std::string_view text) {
  std::string key = utf8::to_lower(utf8::trim_space(text));
  if (key.empty()) return std::nullopt;
  const FolderKind* kind = folder_kind(key);
  if (!kind) return std::nullopt;
  auto profile = env_root("USERPROFILE", true);
  auto pub = env_root("PUBLIC", true);
  // The order decides, as the first candidate that exists wins: Windows profile, this desktop's
  // folder, the OneDrive roots, then the public desktop. With USERPROFILE unset and no user-dirs
  // entry, "Documents" first tries HOME/Documents. A known name whose candidates are all missing
  // gives nothing.
  std::vector<FolderCandidate> candidates;
  push_folder_candidate(candidates, kind->label, profile, kind->english);
  if (auto x = xdg_folder(*kind)) candidates.push_back({std::string(kind->label), *x});
  for (const auto& root : onedrive_roots()) {
    for (auto sub : kind->onedrive) {
      if (!sub.empty()) push_folder_candidate(candidates, kind->label, root, sub);
    }
  }
  if (kind->public_desktop) push_folder_candidate(candidates, kind->label, pub, "Desktop");
  for (auto& c : candidates) {
    if (is_folder(c.path)) return FoundFolder{std::move(c.path), std::move(c.label)};
  }
  return std::nullopt;
}

// Where shortcuts are looked for, in order.
std::vector<fs::path> shortcut_folders() {
  std::vector<fs::path> out;
  // Works on its own copy of the root. An unset root adds nothing, and an empty list of subfolders
  // adds the root itself. Existence is not tested, since find_shortcut_by_name returns nothing for
  // a folder it cannot open.
  auto add = [&](std::optional<fs::path> root, std::initializer_list<std::string_view> subs) {
    if (!root) return;
    for (auto s : subs) *root /= s;
    out.push_back(std::move(*root));
  };
  add(env_root("PUBLIC", false), {"Desktop"});
  add(env_root("USERPROFILE", false), {"Desktop"});
  add(env_root("PROGRAMDATA", false), {"Microsoft", "Windows", "Start Menu", "Programs"});
  add(env_root("APPDATA", false), {"Microsoft", "Windows", "Start Menu", "Programs"});
  // This desktop: the desktop folder, then the launchers of the program menus.
  add(xdg_folder(kFolderKinds[0]), {});
  if (auto data = env_root("XDG_DATA_HOME", true)) {
    add(data, {"applications"});
  } else {
    add(env_root("HOME", true), {".local", "share", "applications"});
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset, as the XDG base directory rules ask. The default yields
  // /usr/local/share/applications, then /usr/share/applications.
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view d = list.substr(0, colon);
    // Skips empty pieces, such as the middle one of "/a::/b", and relative ones, which would
    // depend on the working folder.
    if (fs::path p(d); !d.empty() && p.is_absolute() && utf8::is_valid(d)) out.push_back(p / "applications");
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return out;
}

// Enough for extensions, which are compared with ASCII literals; other bytes stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool stem_is(const fs::path& p, std::string_view lower_name) {
  std::string stem = p.stem().string();
  return utf8::is_valid(stem) && utf8::to_lower(stem) == lower_name;
}

bool shortcut_matches(const fs::path& p, std::string_view lower_name) {
  std::string ext = ascii_lower(p.extension().string());
  if (ext == ".lnk") return stem_is(p, lower_name);
  if (ext != ".desktop") return false;
  // A launcher's file name is often an identifier rather than the name on show, so the Name entry
  // is compared as well. The stem goes first because it needs no file access.
  if (stem_is(p, lower_name)) return true;
  auto name = desktop_entry::file_value(p, "Name");
  return name && utf8::is_valid(*name) && utf8::to_lower(*name) == lower_name;
}

// The file-item folders, without repeats.
std::vector<fs::path> file_item_folders(const std::optional<std::string>& window_title) {
  std::vector<fs::path> out;
  // Keeps the first occurrence, and with it the search order. Paths are compared as written, so
  // two routes to one folder through a link both stay.
  auto add = [&](fs::path p) {
    for (const auto& q : out) {
      if (q == p) return;
    }
    out.push_back(std::move(p));
  };
  // The folder the window shows goes first, so an item there wins over one of the same name in a
  // standard folder. The title may be an absolute path or a standard folder's name.
  if (window_title) {
    std::string_view t = utf8::trim_space(*window_title);
    fs::path as_path(t);
    if (!t.empty() && as_path.is_absolute() && is_folder(as_path)) {
      add(as_path);
    } else if (auto f = special_folder(*window_title); f && !t.empty()) {
      add(f->path);
    }
  }
  constexpr std::array<std::string_view, 6> kSix = {"Desktop", "Documents", "Downloads", "Pictures", "Music", "Videos"};
  if (auto profile = env_root("USERPROFILE", true)) {
    for (auto s : kSix) add(*profile / s);
  }
  for (const auto& k : kFolderKinds) {
    if (auto x = xdg_folder(k)) add(*x);
  }
  if (auto pub = env_root("PUBLIC", true)) add(*pub / "Desktop");
  for (const auto& root : onedrive_roots()) {
    for (std::string_view s : {"Desktop", "Documents", "文档", "Downloads", "Pictures", "图片"}) add(root / s);
  }
  return out;
}

}  // namespace

// Compares whole names, so "Explorer.EXE" matches but a longer name that merely contains an entry
// does not. An absent name is no shell.
bool is_shell_process(const std::optional<std::string>& process_name) {
  if (!process_name) return false;
  std::string lower = utf8::to_lower(*process_name);
  for (auto s : kShellProcesses) {
    if (lower == s) return true;
  }
  return false;
}

std::optional<fs::path> find_shortcut_by_name(const fs::path& folder, std::string_view lower_name, int level) {
  if (level > kShortcutDepth) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // Subfolders are put aside until the files of this folder have been compared, so a direct match
  // beats a deeper one. Among several matches in one folder, the first in directory order is
  // taken, and that order is unspecified.
  std::vector<fs::path> subs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    bool dir = it->is_directory(entry_ec);
    // A dangling link reports a missing file and is still compared by name; an entry with another
    // error is skipped.
    if (entry_ec && entry_ec != std::errc::no_such_file_or_directory) continue;
    if (dir) {
      subs.push_back(it->path());
    } else if (shortcut_matches(it->path(), lower_name)) {
      return it->path();
    }
  }
  for (const auto& sub : subs) {
    if (auto found = find_shortcut_by_name(sub, lower_name, level + 1)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_shortcut_target(const fs::path& shortcut) {
  std::string ext = ascii_lower(shortcut.extension().string());
  std::optional<std::string> target;
  if (ext == ".lnk") {
    if (auto link = shell_link::read_file(shortcut)) target = shell_link::target_path(*link, shortcut.parent_path());
  } else if (ext == ".desktop") {
    target = desktop_entry::exec_target(shortcut);
  }
  // An empty target counts as none, so callers can rely on a returned string having text.
  if (!target || target->empty()) return std::nullopt;
  log::outf("[UIA] Kite指针快捷方式解析: {} -> {}", log::inline_text(shortcut.string()), log::inline_text(*target));
  return target;
}

// An unset root adds nothing. sub must be relative, because joining an absolute path would replace
// the root.
void push_folder_candidate(std::vector<FolderCandidate>& list, std::string_view label,
                           const std::optional<fs::path>& root, std::string_view sub) {
  if (root) list.push_back({std::string(label), *root / sub});
}

std::optional<SpecialFolder> resolve_special_folder(std::string_view text) {
  auto f = special_folder(text);
  if (!f) return std::nullopt;
  return SpecialFolder{utf8::lossy(f->path.string()), std::move(f->label)};
}

std::optional<ShellFileItem> find_shell_file_item(std::string_view key, const std::optional<std::string>& window_title) {
  for (const auto& folder : file_item_folders(window_title)) {
    if (!is_folder(folder)) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // A full file name match ends the search at once. Stem matches are only collected, since a
    // later entry may match in full or make the stem ambiguous. For "report", a lone report.pdf is
    // taken, but report.pdf beside report.docx is not, and the next folder is tried.
    std::vector<fs::path> stems;
    std::optional<fs::path> hit;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (utf8::to_lower(utf8::lossy(p.filename().string())) == key) {
        hit = p;
        break;
      }
      if (utf8::to_lower(utf8::lossy(p.stem().string())) == key) stems.push_back(p);
    }
    if (!hit && stems.size() == 1) hit = stems.front();
    if (hit) return ShellFileItem{utf8::lossy(hit->string()), is_folder(*hit), utf8::lossy(hit->filename().string())};
  }
  return std::nullopt;
}

ShellItem resolve_shell_item(std::string_view name, std::int32_t control_type, std::string_view control_type_name,
                             const std::optional<std::string>& process_name,
                             const std::optional<std::string>& window_title) {
  ShellItem out;
  const bool shell = is_shell_process(process_name);
  if (shell && !name.empty() &&
      (control_type == platform::control_type::list_item || control_type == platform::control_type::button)) {
    log::outf("[UIA] 检测到壳进程下的应用图标元素: [{}] \"{}\", 尝试解析快捷方式...", control_type_name,
              log::inline_text(name));
    std::string lower = utf8::to_lower(name);
    std::optional<fs::path> shortcut;
    for (const auto& folder : shortcut_folders()) {
      // Stops at the first folder with a match; if that shortcut yields no target, later folders
      // are not tried.
      if ((shortcut = find_shortcut_by_name(folder, lower, 0))) break;
    }
    std::optional<std::string> target;
    if (shortcut && utf8::is_valid(shortcut->string())) target = resolve_shortcut_target(*shortcut);
    if (target) {
      log::outf("[UIA] 快捷方式解析成功: {} -> {}", log::inline_text(name), log::inline_text(*target));
      // Holds the resolved target, not the location of the shortcut file.
      out.shortcut_path = std::move(target);
    } else {
      log::outf("[UIA] 未找到匹配的快捷方式: {}", log::inline_text(name));
    }
  }
  std::string_view trimmed = utf8::trim_space(name);
  auto special = special_folder(name);
  // The window title counts only when the element has no name, so a named item is not reported as
  // the folder around it.
  if (!special && trimmed.empty() && window_title) special = special_folder(*window_title);
  std::optional<ShellFileItem> item;
  if (shell && !trimmed.empty()) item = find_shell_file_item(utf8::to_lower(trimmed), window_title);
  // A real item beats a standard folder: "Music" in a window titled /media/usb gives
  // /media/usb/Music if it exists, not the user's music folder. Only this branch sets new_name,
  // which carries the full file name where the element may show just the stem.
  if (item) {
    log::outf("[UIA] Shell 文件项原生解析成功: {} -> {}", log::inline_text(name), log::inline_text(item->path));
    out.resolved_path = std::move(item->path);
    out.is_directory = item->is_directory;
    out.new_name = std::move(item->file_name);
  } else if (special) {
    std::string path = utf8::lossy(special->path.string());
    log::outf("[UIA] Shell 特殊目录解析成功: {} -> {}", log::inline_text(trimmed.empty() ? special->label : name),
              log::inline_text(path));
    out.resolved_path = std::move(path);
    out.is_directory = true;
  }
  return out;
}

}  // namespace orbitane::uia
