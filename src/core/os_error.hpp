#pragma once
// A failure of the system as the file commands and the watcher word it: its message and its error
// number, as in "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace orbitane {

std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace orbitane
