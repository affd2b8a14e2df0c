#pragma once
#include <string>
#include <string_view>

namespace orbitane::sessions {

// A leading "~" replaced by the user's profile folder (USERPROFILE, else HOME; "." when neither is
// set or the value is not valid UTF-8). Only that one character: "~/x" and "~x" both begin with the
// folder; there is no form naming another user. Other texts are answered unchanged.
std::string expand_home(std::string_view path);

}  // namespace orbitane::sessions
