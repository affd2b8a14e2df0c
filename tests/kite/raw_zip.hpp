#pragma once
// Zip archives written byte by byte from the format's documentation, for packages that the
// packer never writes: entries compressed with bzip2, xz or Zstandard, names holding NUL bytes or
// drive letters, entries made on MS-DOS, damaged data.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbitane::kite::test {

struct RawEntry {
  std::string name;  // stored as given, NUL bytes included
  std::string data;  // unpacked content
  std::uint16_t method = 8;  // 0 stored, 8 Deflate, 12 bzip2, 14 LZMA (packed only), 93 Zstandard, 95 xz
  std::uint8_t opsys = 3;    // "version made by": 3 Unix, 0 MS-DOS
  std::uint32_t attributes = 0100644u << 16;
  bool corrupt_crc = false;  // store a wrong CRC-32
  // Damaged entries: bytes stored in place of data's compressed form, a size other than data's.
  std::optional<std::string> packed;
  std::optional<std::uint32_t> stated_size;
};

// The compressed form of `data` for a method.
std::string compress(std::uint16_t method, const std::string& data);

std::string make_raw_zip(const std::vector<RawEntry>& entries);

}  // namespace orbitane::kite::test
