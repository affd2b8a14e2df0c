#pragma once
// Base64 of RFC 4648 with the standard alphabet ("+" and "/").
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::base64 {

// Decodes strictly: the length is a multiple of four, "=" pads only the last block (one or two of
// them, as the data's length asks), the bits a last symbol carries beyond the data are zero, and
// nothing else is accepted (no white space, no line breaks, no URL-safe symbols). Error: what is
// wrong and where, e.g. "Invalid symbol 32, offset 4." (the byte's value and its offset).
Result<std::string> decode_strict(std::string_view text);

// Encodes with "=" padding.
std::string encode(std::string_view bytes);

}  // namespace orbitane::base64
