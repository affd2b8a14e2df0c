/*
 * Picks a browser executable by testing files on disk, decides on the sandbox from the effective
 * user id and creates profile folders. find_browser works on the list its caller passes;
 * default_browser_candidates supplies one, absolute paths on Windows and bare names elsewhere, and
 * bare names go through desktop_entry::find_on_path. The functions share no state and need no
 * order of calls.
 */
#include "core/browser_locator.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/desktop_entry.hpp"

namespace orbitane::browsers {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  // The regular-file test is needed because X_OK also holds for a folder that may be entered.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> default_browser_candidates() {
#ifdef _WIN32
  return {
      R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
      R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
  };
#else
  return {"microsoft-edge-stable", "microsoft-edge", "google-chrome-stable", "google-chrome", "chromium",
          "chromium-browser"};
#endif
}

std::optional<fs::path> find_browser(const std::optional<fs::path>& configured,
                                     const std::vector<std::string>& candidates) {
  if (configured) {
    if (is_executable_file(*configured)) return configured;
    return std::nullopt;
  }
  for (const auto& c : candidates) {
    fs::path p(c);
    if (p.is_absolute()) {
      if (is_executable_file(p)) return p;
    } else if (auto found = desktop_entry::find_on_path(c); found && fs::path(*found).is_absolute()) {
      return fs::path(*found);  // a relative PATH entry (the current folder) is no place to take a browser from
    }
  }
  return std::nullopt;
}

bool sandbox_enabled(std::optional<bool> forced) { return forced.value_or(::geteuid() != 0); }

Result<fs::path> make_profile(const fs::path& parent) {
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  // `ec` can only be set when `parent` is empty; a given parent is first put to the test by
  // mkdtemp.
  if (ec) return fail("no temporary folder: {}", ec.message());
  std::string pattern = (base / "orbitane-browser-XXXXXX").string();
  // mkdtemp creates the folder with mode 0700 and replaces the six X in place, so `pattern` must
  // be a writable string and holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) return fail("cannot make the profile folder in {}: {}", base.string(), std::strerror(errno));
  return fs::path(pattern);
}

}  // namespace orbitane::browsers
