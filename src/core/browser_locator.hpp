#pragma once
// Finding the Chromium-family browser that renders or scrapes pages headless, and whether its
// renderer sandbox can stay on. Shared by every part that starts such a browser, so all of them
// take the same one. Safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::browsers {

// Browsers looked for, in order: absolute paths are taken when the file exists, bare names are
// looked up on PATH. Edge comes before Chrome, Chrome before Chromium.
std::vector<std::string> default_browser_candidates();

// The browser to start: `configured` when it is set (and an executable file; otherwise none, the
// candidates are not looked at), else the first candidate found. None when there is no browser.
std::optional<std::filesystem::path> find_browser(const std::optional<std::filesystem::path>& configured,
                                                  const std::vector<std::string>& candidates);

// Whether the renderer sandbox stays on: as `forced` says, else on unless this process runs as
// root, where Chromium refuses to start with it.
bool sandbox_enabled(std::optional<bool> forced);

// A fresh folder only this user can enter, below `parent` (the system's temporary folder when
// empty), for one browser's profile: the browser never meets another's (the user's own included)
// or what one killed before it left behind. The caller removes it.
Result<std::filesystem::path> make_profile(const std::filesystem::path& parent = {});

}  // namespace orbitane::browsers
