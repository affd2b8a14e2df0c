#pragma once
// Paths from the page reach the system as C strings: one holding a NUL byte would be cut there and
// name another path. Such an argument is refused (or, for the commands that never fail, treated
// as a path that does not exist).
#include <optional>
#include <string>
#include <string_view>

namespace orbitane::sessions {

inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
inline bool holds_nul(const std::string& text) { return holds_nul(std::string_view(text)); }
inline bool holds_nul(const std::optional<std::string>& text) { return text && holds_nul(std::string_view(*text)); }

}  // namespace orbitane::sessions
