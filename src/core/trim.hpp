#pragma once
// White space trimming of UTF-8 texts: the Unicode White_Space characters (ASCII blanks, tabs and
// line breaks, no-break and ideographic spaces...) at both ends are removed.
#include <string_view>

namespace orbitane {

std::string_view trim(std::string_view s);

}  // namespace orbitane
