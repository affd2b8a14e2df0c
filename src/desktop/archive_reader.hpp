#pragma once
// Reading archives of the formats libarchive knows (7z, rar, tar with any of its compressions,
// cpio, iso, a lone compressed file...) one entry at a time, with bounded memory whatever the
// archive holds; and the checks an entry name must pass before anything is unpacked from it.
// Zip archives are read by core/zip_archive (libzip) where the whole directory fits the budget.
//
// Not copyable; not safe to use from several threads at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"

struct archive;

namespace orbitane::desktop {

struct ArchiveItem {
  std::string name;  // as stored (UTF-8 where the archive says so)
  bool folder = false;
  bool link = false;  // a symbolic or hard link
  bool special = false;  // a device, pipe or socket
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch; 0 when the archive has none
  mode_t mode = 0644;
};

class ArchiveReader {
 public:
  // An archive file, or the bytes of one (which must outlive the reader). `zip_streaming` reads
  // zip archives entry by entry from their local headers (for a directory too large to hold).
  // Error: libarchive's text.
  static Result<ArchiveReader> open_file(const std::filesystem::path& path, bool zip_streaming = false);
  static Result<ArchiveReader> open_bytes(std::string_view bytes, bool zip_streaming = false);
  ArchiveReader(ArchiveReader&&) noexcept = default;
  ArchiveReader& operator=(ArchiveReader&&) noexcept = default;
  ~ArchiveReader();

  // The next entry (the data of the one before is passed over), none at the end. A lone
  // compressed file (x.gz) reads as one entry named "data". Error: a damaged archive, or a file
  // that is no archive.
  Result<std::optional<ArchiveItem>> next();

  // Writes the data of the current entry to `fd`; `take(n)` is asked before each block of n bytes
  // and stops the copy with its error.
  Status copy_to(int fd, const std::function<Status(std::uint64_t)>& take);

  // The format after the first next(): "7z", "rar", "tar", "tar.gz", "tar.xz", "cpio", "iso",
  // "gz" (a lone compressed file), "zip"...
  std::string type() const;
  // True for a lone compressed file (no archive inside).
  bool raw() const;

 private:
  struct Free {
    void operator()(struct ::archive* a) const noexcept;
  };
  explicit ArchiveReader(struct ::archive* a) : a_(a) {}
  std::unique_ptr<struct ::archive, Free> a_;
};

// Why an entry name may not be unpacked: it holds a NUL, is absolute ("/x", "\x", "C:x"), or
// climbs out ("../x", "a/../../x" with either separator). None for an ordinary name.
std::optional<std::string> unsafe_entry_name(std::string_view name);

}  // namespace orbitane::desktop
