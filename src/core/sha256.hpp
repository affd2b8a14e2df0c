#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits (or as the 32 bytes themselves).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::sha256 {

std::string hex(std::string_view bytes);
// The 32 bytes of the digest itself.
std::string digest(std::string_view bytes);
// The digest of a file, read in pieces. Error: the system's text when it cannot be read.
Result<std::string> file_hex(const std::filesystem::path& path);
// Whether two hexadecimal digests are the same, ignoring ASCII letter case.
bool same(std::string_view a, std::string_view b);
// Whether `s` is a digest: 64 hexadecimal digits, any letter case.
bool is_hex_digest(std::string_view s);

}  // namespace orbitane::sha256
