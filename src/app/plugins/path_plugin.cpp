/*
 * Maps a page's folder number to a path and works on paths as text. base_directory picks the
 * folder from the environment, the user's folder settings or the BaseFolders given, and
 * resolve_directory appends a page's path to it. join, resolve, dirname and basename go through
 * normalize, so they share one form of result. Folding is done on the text alone: links are not
 * followed, and a result need not exist.
 */
#include "app/plugins/path_plugin.hpp"

#include <cstdlib>

#include "core/paths.hpp"

namespace orbitane::app::plugins {
namespace fs = std::filesystem;
namespace {

// An empty variable counts as unset, which avoids an empty cache folder.
fs::path cache_home() {
  const char* v = std::getenv("XDG_CACHE_HOME");
  if (v && *v) return v;
  return paths::user_home() / ".cache";
}

// A folder of the user's user-dirs.dirs, or `fallback` below the home folder (none: unknown).
std::optional<fs::path> user_dir(const char* key, const char* fallback) {
  // The user's own setting wins over the fallback. With neither, the empty result becomes "unknown
  // path" in base_directory.
  const fs::path home = paths::user_home();
  if (auto d = paths::xdg_user_dir(key, home)) return d;
  if (fallback) return home / fallback;
  return std::nullopt;
}

// The size test keeps the root: "/" stays "/", while "/a/" becomes "/a". An empty path becomes
// ".", so callers do not get an empty text.
std::string without_trailing_separator(fs::path p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

Result<fs::path> base_directory(const BaseFolders& f, std::uint32_t directory) {
  std::optional<fs::path> p;
  switch (static_cast<BaseDirectory>(directory)) {
    case BaseDirectory::audio: p = user_dir("XDG_MUSIC_DIR", nullptr); break;
    case BaseDirectory::cache: p = cache_home(); break;
    case BaseDirectory::config: p = paths::config_home(); break;
    case BaseDirectory::data: p = paths::roaming_app_data(); break;
    case BaseDirectory::local_data: p = paths::local_app_data(); break;
    case BaseDirectory::document: p = user_dir("XDG_DOCUMENTS_DIR", "Documents"); break;
    case BaseDirectory::download: p = user_dir("XDG_DOWNLOAD_DIR", "Downloads"); break;
    case BaseDirectory::picture: p = user_dir("XDG_PICTURES_DIR", nullptr); break;
    case BaseDirectory::public_share: p = user_dir("XDG_PUBLICSHARE_DIR", nullptr); break;
    case BaseDirectory::video: p = user_dir("XDG_VIDEOS_DIR", nullptr); break;
    // The resource folder is where the running program lies; the number named executable, further
    // down, means the user's .local/bin instead.
    case BaseDirectory::resource:
      if (!f.executable.empty()) p = f.executable;
      break;
    case BaseDirectory::temp:
      if (!f.temp.empty()) p = f.temp;
      break;
    case BaseDirectory::app_config: p = paths::config_home() / f.identifier; break;
    // Taken as given, like app_log: the identifier is not appended here, unlike for the config,
    // local data and cache folders.
    case BaseDirectory::app_data: p = f.app_data; break;
    case BaseDirectory::app_local_data: p = paths::local_app_data() / f.identifier; break;
    case BaseDirectory::app_cache: p = cache_home() / f.identifier; break;
    case BaseDirectory::app_log: p = f.app_log; break;
    case BaseDirectory::desktop: p = user_dir("XDG_DESKTOP_DIR", "Desktop"); break;
    case BaseDirectory::executable: p = paths::user_home() / ".local" / "bin"; break;
    case BaseDirectory::font: p = paths::roaming_app_data() / "fonts"; break;
    case BaseDirectory::home: p = paths::user_home(); break;
    case BaseDirectory::runtime: p = paths::runtime_dir(); break;
    case BaseDirectory::template_dir: p = user_dir("XDG_TEMPLATES_DIR", nullptr); break;
  }
  // Catches both a folder that was not found and one that came back empty, so a success carries a
  // non-empty path.
  if (!p || p->empty()) return fail_text("unknown path");
  return *p;
}

Result<std::string> resolve_directory(const BaseFolders& folders, std::uint32_t directory,
                                      const std::optional<std::string>& path) {
  auto base = base_directory(folders, directory);
  if (!base) return std::unexpected(base.error());
  if (!path || path->empty()) return without_trailing_separator(base->lexically_normal());
  // An absolute path replaces the base when joined, and ".." may climb above it: "../x" on
  // /home/u/Documents gives /home/u/x.
  return without_trailing_separator((*base / *path).lexically_normal());
}

std::string normalize(std::string_view path) { return without_trailing_separator(fs::path(path).lexically_normal()); }

// An absolute part discards those before it: "a", "/b", "c" give "/b/c". No parts, or only empty
// ones, give ".".
std::string join(const std::vector<std::string>& parts) {
  fs::path p;
  for (const auto& s : parts) {
    if (!s.empty()) p /= s;
  }
  return normalize(p.string());
}

std::string resolve(const std::vector<std::string>& parts) {
  std::error_code ec;
  // If the working folder cannot be read this is empty, and relative parts then give a relative
  // result instead of an exception.
  fs::path p = fs::current_path(ec);
  for (const auto& s : parts) {
    if (!s.empty()) p /= s;
  }
  return normalize(p.string());
}

Result<std::string> dirname(std::string_view path) {
  // Normalized first, because the parent of "/a/b/" would otherwise be "/a/b", not "/a". The root
  // and a lone name such as "file" have no parent to answer.
  fs::path p = fs::path(normalize(path));
  if (!p.has_relative_path() || !p.has_parent_path()) return fail_text("path does not have a parent");
  return p.parent_path().string();
}

Result<std::string> extname(std::string_view path) {
  fs::path p(path);
  std::string ext = p.filename().extension().string();
  // A size below 2 means no extension or just a dot, as in "name.". A leading dot alone does not
  // start one: ".bashrc" fails, "a.tar.gz" gives "gz".
  if (ext.size() < 2) return fail_text("path does not have an extension");
  return ext.substr(1);
}

Result<std::string> basename(std::string_view path, const std::optional<std::string>& ext) {
  fs::path p = fs::path(normalize(path));
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail_text("path does not have a basename");
  if (ext && !ext->empty()) {
    const std::string dot = ext->starts_with('.') ? *ext : "." + *ext;
    // "txt" and ".txt" both turn "a.txt" into "a". The strict size comparison keeps a file named
    // ".txt" whole rather than leaving an empty name.
    if (name.size() > dot.size() && name.ends_with(dot)) name.resize(name.size() - dot.size());
  }
  return name;
}

bool is_absolute(std::string_view path) { return fs::path(path).is_absolute(); }

}  // namespace orbitane::app::plugins
