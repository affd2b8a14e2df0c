/*
 * Works out from environment variables and system folders where package and shortcut files go, and
 * turns a user's text into a file name. A variable that is set but empty counts as unset.
 */
#include "kite/places.hpp"

#include <cstdlib>

#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace

std::optional<fs::path> desktop_dir() {
  if (const char* profile = env("USERPROFILE")) {
    // An invalid profile path ends the search; HOME is not tried.
    if (!utf8::is_valid(profile)) return std::nullopt;
    return fs::path(profile) / "Desktop";
  }
  const char* home = env("HOME");
  if (!home || !utf8::is_valid(home)) return std::nullopt;
  if (auto d = paths::xdg_user_dir("XDG_DESKTOP_DIR", home)) return d;
  return fs::path(home) / "Desktop";
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Going byte by byte suits UTF-8: the replaced characters are ASCII, and the bytes of longer
  // characters are 0x80 or above.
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
