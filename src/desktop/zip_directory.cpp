/*
 * Reads the declared entry count from the end of a zip without loading its directory. Both
 * overloads merely supply a size and a ranged reader to `declared`, which finds the end record
 * and, when its 16-bit count is full, follows the locator to the zip64 record. A zip64 step that
 * fails falls back on the 16-bit count.
 */
#include "desktop/zip_directory.hpp"

#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace orbitane::desktop {
namespace {

constexpr std::uint32_t kEnd = 0x06054b50, kLocator = 0x07064b50, kEnd64 = 0x06064b50;
constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56;
constexpr std::size_t kMaxComment = 65535;

// Reads n bytes, lowest first, as one number: 34 12 in hex gives 0x1234. The caller must have
// checked that they lie within `b`.
std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// `read(offset, n)` gives n bytes at offset (fewer at the end); `size` is the file's length.
std::optional<std::uint64_t> declared(std::uint64_t size,
                                      const std::function<std::string(std::uint64_t, std::size_t)>& read) {
  if (size < kEndSize) return std::nullopt;
  // The comment is at most 65535 bytes, so the record starts no more than 65557 bytes before the
  // end.
  const std::uint64_t tail_start = size > kEndSize + kMaxComment ? size - kEndSize - kMaxComment : 0;
  const std::string tail = read(tail_start, static_cast<std::size_t>(size - tail_start));
  if (tail.size() < kEndSize) return std::nullopt;
  // The last end signature whose comment length reaches exactly to the end of the file, else the
  // last one at all.
  std::optional<std::size_t> at;
  // Walks backwards from the last place where a whole record fits: a tail of 30 bytes is tried
  // from 8 down to 0.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (le(tail, i, 4) != kEnd) continue;
    if (!at) at = i;
    // Keeps a signature that merely occurs inside the comment from winning. In a tail of 100
    // bytes, a record at 70 with a comment of 8 fits, as 70 + 22 + 8 = 100.
    if (i + kEndSize + le(tail, i + 20, 2) == tail.size()) {
      at = i;
      break;
    }
  }
  if (!at) return std::nullopt;
  const std::uint64_t entries = le(tail, *at + 10, 2);
  const std::uint64_t end_offset = tail_start + *at;
  if (entries != 0xFFFF || end_offset < kLocatorSize) return entries;
  const std::string locator = read(end_offset - kLocatorSize, kLocatorSize);
  if (locator.size() != kLocatorSize || le(locator, 0, 4) != kLocator) return entries;
  const std::uint64_t end64 = le(locator, 8, 8);
  if (end64 > size - kEnd64Size) return entries;
  const std::string record = read(end64, kEnd64Size);
  if (record.size() != kEnd64Size || le(record, 0, 4) != kEnd64) return entries;
  return le(record, 32, 8);
}

}  // namespace

std::optional<std::uint64_t> zip_declared_entries(std::string_view bytes) {
  return declared(bytes.size(), [&](std::uint64_t offset, std::size_t n) {
    // substr throws for a start past the end, so such offsets answer an empty string first.
    return offset >= bytes.size() ? std::string() : std::string(bytes.substr(static_cast<std::size_t>(offset), n));
  });
}

std::optional<std::uint64_t> zip_declared_entries(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return declared(static_cast<std::uint64_t>(st.st_size), [&](std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::pread(fd.get(), out.data(), n, static_cast<off_t>(offset));
    // A short or failed read shortens the string, which `declared` notices by its length checks.
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  });
}

}  // namespace orbitane::desktop
