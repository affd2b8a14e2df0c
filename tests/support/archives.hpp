#pragma once
// Archives made in memory for tests: zip (libzip), 7z and the other formats libarchive writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbitane::test {

struct ArchiveEntry {
  std::string name;  // a name ending in "/" is a folder
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0755 for a program
  std::optional<std::string> link_target;  // a symbolic link to this
};

// Entries are stored uncompressed, so their bytes stand in the archive as they are.
std::string make_zip(const std::vector<ArchiveEntry>& entries);
std::string make_7z(const std::vector<ArchiveEntry>& entries);
// Any format libarchive writes, chosen by the file name's extension ("x.tar.gz", "x.cpio",
// "x.tar.xz", "x.7z"); entries compressed as the format does.
std::string make_archive(const std::string& file_name, const std::vector<ArchiveEntry>& entries);

}  // namespace orbitane::test
