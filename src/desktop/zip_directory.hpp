#pragma once
// What a zip file's end record declares, read before its directory is: the directory of an
// archive with a million entries is not loaded whole just to learn that it is too large.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orbitane::desktop {

// The number of entries the end record (or its zip64 form) of the zip in `bytes` declares; none
// when there is no end record (not a zip).
std::optional<std::uint64_t> zip_declared_entries(std::string_view bytes);
// The same for a file, reading only its end.
std::optional<std::uint64_t> zip_declared_entries(const std::filesystem::path& file);

}  // namespace orbitane::desktop
