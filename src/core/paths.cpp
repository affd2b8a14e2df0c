/*
 * Works out folder locations from environment variables with fallbacks, and checks paths built
 * from text. A variable read through env counts as unset when it is empty, so an empty value leads
 * to the next fallback. Of these functions only user_temp_dir creates or changes a folder; the
 * others just compute a path or an answer.
 */
#include "core/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"

namespace orbitane::paths {
namespace fs = std::filesystem;
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

fs::path home() {
  if (const char* h = env("HOME")) return h;
  return fs::temp_directory_path();
}

}  // namespace

std::optional<fs::path> xdg_user_dir(std::string_view key, const fs::path& home) {
  const char* config = env("XDG_CONFIG_HOME");
  const fs::path dir = config ? fs::path(config) : home / ".config";
  std::ifstream in(dir / "user-dirs.dirs");
  const std::string prefix = std::string(key) + "=\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    auto end = line.rfind('"');
    // With only the opening quote on the line, rfind finds that one, which lies before the value's
    // start.
    if (end < prefix.size()) return std::nullopt;
    std::string v = line.substr(prefix.size(), end - prefix.size());
    // For "$HOME/Desktop" the rest is "/Desktop". relative_path drops the leading slash; joining
    // an absolute path would discard home.
    if (v.starts_with("$HOME")) return home / fs::path(v.substr(5)).relative_path();
    if (v.starts_with("/")) return fs::path(v);
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path roaming_app_data() {
  if (const char* v = env("APPDATA")) return v;
  if (const char* v = env("XDG_DATA_HOME")) return v;
  return home() / ".local" / "share";
}

fs::path local_app_data() {
  if (const char* v = env("LOCALAPPDATA")) return v;
  return roaming_app_data();
}

fs::path user_home() {
  if (const char* v = env("USERPROFILE")) return v;
  return home();
}

fs::path config_home() {
  if (const char* v = env("XDG_CONFIG_HOME")) return v;
  return home() / ".config";
}

fs::path runtime_dir() {
  if (const char* v = env("XDG_RUNTIME_DIR")) {
    if (::access(v, W_OK) == 0) return v;
  }
  // Only the name is made here; the folder may not exist yet.
  return fs::temp_directory_path() / ("orbitane-" + std::to_string(::getuid()));
}

Result<fs::path> user_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail_text(ec.message());
  fs::path dir = base / ("orbitane-tmp-" + std::to_string(::getuid()));
  // An existing entry is accepted for now, and the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_text(std::strerror(errno));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory fails the S_ISDIR test instead of
  // passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return fail_text(std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("{}: not a private folder of this user", dir.string());
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail_text(std::strerror(errno));
  return dir;
}

Result<fs::path> outside_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail_text(nul_in_path_text(text));
  return fs::path(std::string(text));
}

std::string nul_in_path_text(std::string_view text) { return "path holds a NUL character: " + log::quoted(text); }

// Whole names are compared, not characters: "/data/ab" is not within "/data/a", though the text
// begins the same. Running out of names in root means success, so equal paths count as within.
bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  auto q = p.begin(), qe = p.end();
  for (; r != re; ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == qe || *r != *q) return false;
  }
  return true;
}

fs::path app_data_dir(std::string_view identifier) { return roaming_app_data() / std::string(identifier); }

fs::path app_log_dir(std::string_view identifier) {
  return local_app_data() / std::string(identifier) / "logs";
}

}  // namespace orbitane::paths
