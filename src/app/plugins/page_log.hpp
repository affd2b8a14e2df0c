#pragma once
// The log plug-in: a page's entries in the application log, each at the page's level and with
// the location it names ("[webview:<location>] <message>").
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::app::plugins {

// Levels as pages number them: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
Status page_log(std::uint32_t level, std::string_view message, const std::optional<std::string>& location);

// The line a page's entry becomes. Line breaks and other control characters of the page's texts
// are written as escapes, so an entry is always one line and cannot pass for another.
std::string page_log_line(std::string_view message, std::string_view location);

}  // namespace orbitane::app::plugins
