/*
 * Resolves a leading tilde from the environment, which is read anew on each call.
 */
#include "sessions/home_path.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace orbitane::sessions {

std::string expand_home(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::string home = ".";
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      if (utf8::is_valid(v)) home = v;
      // The first variable that is set and non-empty decides: a USERPROFILE that is not valid
      // UTF-8 gives ".", and HOME is not tried.
      break;
    }
  }
  return home + std::string(path.substr(1));
}

}  // namespace orbitane::sessions
