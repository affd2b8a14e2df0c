#pragma once
// UTF-8 helpers. Texts are std::string holding UTF-8; code points are char32_t scalar values.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::utf8 {

bool is_valid(std::string_view s);

// Replaces every invalid sequence by U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view s);

// Decodes s (invalid sequences become U+FFFD).
std::u32string decode(std::string_view s);

void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

// Number of scalar values in s (invalid bytes count as one each).
std::size_t length(std::string_view s);

// The first n scalar values of s, never cutting a sequence.
std::string_view prefix(std::string_view s, std::size_t n);

// Byte offset of the largest character boundary <= pos.
std::size_t floor_boundary(std::string_view s, std::size_t pos);

// True for the characters of the Unicode White_Space property (ASCII blanks and line ends, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t cp);

// `s` without the white space (is_space) at its two ends.
std::string_view trim_space(std::string_view s);

// The full Unicode lower-case mapping of `s`, the same in every language (one character may become
// several, a final capital sigma becomes U+03C2). Invalid sequences become U+FFFD first.
std::string to_lower(std::string_view s);

// The runs of `s` between white space (is_space), in order.
std::vector<std::string_view> words(std::string_view s);

}  // namespace orbitane::utf8
