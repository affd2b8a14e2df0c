#pragma once
// The window search of the tree and outline commands: among the desktop's top-level elements, a
// Window whose lower-cased name equals the search text, else the first that contains it; failing
// both, the first element of any type whose process image name (lower case, without ".exe")
// contains the search text or is contained in it.
#include <optional>
#include <string>
#include <vector>

#include "uia/automation.hpp"

namespace orbitane::uia {

// `top`: the desktop's children; `search`: the lower-cased `title`. With `logging`, the matches
// are written as "[UIA] ..." lines.
std::optional<platform::Element> find_uia_window(Automation& a, const std::vector<platform::Element>& top,
                                                 const std::string& search, const std::string& title, bool logging);

// An image name as the process searches compare it: lower case, every ".exe" removed.
std::string process_search_name(const std::string& image_name);

}  // namespace orbitane::uia
