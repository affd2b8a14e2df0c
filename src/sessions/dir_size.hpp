#pragma once
#include <cstdint>
#include <filesystem>

namespace orbitane::sessions {

// The sum of the logical sizes of all files below `dir`, links followed. Each folder is entered
// once (by device and inode), so link cycles end and a folder reached twice counts once. Entries
// that cannot be read add nothing; a `dir` that cannot be listed gives 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace orbitane::sessions
