#pragma once
// Headless page rendering: a Chromium-family browser loads a page without a window and prints
// the document as it stands after loading (--dump-dom), for pages that build their content with
// script.
//
// Blocking (waits for the browser on the calling thread): run it on the blocking pool. Calls are
// independent and may run side by side; each starts and ends its own browser, with a profile and
// a temporary folder (TMPDIR) of its own that go with it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbitane::sessions {

// Browsers looked for, in order (browsers::default_browser_candidates, shared with the scraping
// skill).
std::vector<std::string> default_browser_candidates();

struct RenderSettings {
  // A browser to use; when set, the candidates are not looked at (and a missing file is "no
  // browser found").
  std::optional<std::filesystem::path> browser;
  std::vector<std::string> candidates = default_browser_candidates();
  // The renderer sandbox is on unless this process runs as root, where Chromium refuses to start
  // with it. Set to force either way.
  std::optional<bool> sandbox;
  // Added to the browser's environment (tests give it a HOME of their own).
  std::map<std::string, std::string> env;
  std::uint64_t default_timeout_secs = 15;
};

// The browser a call would use, or none.
std::optional<std::filesystem::path> find_browser(const RenderSettings& settings);

// The browser's arguments for `url` (after the program itself), with `profile` its user data folder.
std::vector<std::string> browser_arguments(const std::string& url, bool sandbox, const std::filesystem::path& profile);

// fetch_rendered_html {url, timeoutSecs?}: the serialised DOM as a JSON string. Refuses an
// address that does not begin with http:// or https://. At the time limit the browser and every
// process it started are killed and the call answers the time-out text.
Result<Json> fetch_rendered_html(platform::Processes& processes, const std::string& url,
                                 std::optional<std::uint64_t> timeout_secs, const RenderSettings& settings = {});

}  // namespace orbitane::sessions
