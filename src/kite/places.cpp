#include "kite/places.hpp"

#include <cstdlib>
#include <fstream>

#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// XDG_DESKTOP_DIR of user-dirs.dirs: "$HOME/…" or an absolute path, in double quotes.
std::optional<fs::path> user_dirs_desktop(const fs::path& home) {
  const char* config = env("XDG_CONFIG_HOME");
  const fs::path dir = config ? fs::path(config) : home / ".config";
  std::ifstream in(dir / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    auto end = line.rfind('"');
    if (end < kKey.size()) return std::nullopt;
    std::string v = line.substr(kKey.size(), end - kKey.size());
    if (v.starts_with("$HOME")) return home / fs::path(v.substr(5)).relative_path();
    if (v.starts_with("/")) return fs::path(v);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> desktop_dir() {
  if (const char* profile = env("USERPROFILE")) {
    if (!utf8::is_valid(profile)) return std::nullopt;
    return fs::path(profile) / "Desktop";
  }
  const char* home = env("HOME");
  if (!home || !utf8::is_valid(home)) return std::nullopt;
  if (auto d = user_dirs_desktop(home)) return d;
  return fs::path(home) / "Desktop";
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default:
        out += c;
    }
  }
  return std::string(utf8::trim_space(out));
}

Places Places::current() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return Places{desktop_dir(), temp, paths::roaming_app_data() / "Orbitane" / "icons"};
}

}  // namespace orbitane::kite
