#pragma once
// Whose page sent a request, from its Origin header.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::gateway {

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_ascii(std::string_view s);

// The Origin as log lines and refusals show it: the value, or the empty text when it holds a byte
// that is not visible ASCII. Absent stays absent.
std::optional<std::string> shown_origin(const std::optional<std::string>& origin);

// True for a request of the application's own pages or of a local program: no Origin header, or
// an Origin equal, whole and byte for byte, to one of `app_origins`. "null" (which any sandboxed
// frame sends) and values that are not visible ASCII never pass.
bool is_app_origin(const std::optional<std::string>& origin, const std::vector<std::string>& app_origins);

}  // namespace orbitane::gateway
