#pragma once
// Archives made in memory for tests: zip (libzip) and 7z (libarchive).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbitane::test {

struct ArchiveEntry {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0755 for a program
};

// Entries are stored uncompressed, so their bytes stand in the archive as they are.
std::string make_zip(const std::vector<ArchiveEntry>& entries);
std::string make_7z(const std::vector<ArchiveEntry>& entries);

}  // namespace orbitane::test
