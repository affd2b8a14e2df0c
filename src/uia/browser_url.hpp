#pragma once
// Reading the address a browser window shows, silently: the window by title (either text
// containing the other) or by process name, then the first of its first ten edit fields whose
// value looks like a web address.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "uia/automation.hpp"

namespace orbitane::uia {

inline constexpr std::size_t kEditFieldsExamined = 10;

// The address, nothing, or the error text. Field values are never written to the log: a
// password field is not read at all, for the others only their length is logged.
Result<std::optional<std::string>> read_browser_url(Automation& a, const std::string& window_title,
                                                    const std::optional<std::string>& process_name);
// The address as a JSON string, or null.
Result<Json> cmd_get_browser_url(Automation& a, const std::string& window_title,
                                 const std::optional<std::string>& process_name);

// The address in an edit field's value: the trimmed value when it begins with "http://" or
// "https://", "https://" + the value when it holds a full stop and no blank; else nothing.
std::optional<std::string> address_in(std::string_view value);

}  // namespace orbitane::uia
