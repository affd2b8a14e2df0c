#pragma once
// The paths of files dropped onto a window, from the URI list the desktop hands over.
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::shell {

// Each local "file:" URI (empty host or "localhost") as its path, percent escapes decoded, in
// order; other URIs, relative ones and paths holding NUL are left out.
std::vector<std::string> dropped_paths(const std::vector<std::string_view>& uris);

}  // namespace orbitane::shell
