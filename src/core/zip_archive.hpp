#pragma once
// Reading zip archives (libzip), from a file or from bytes in memory, and turning entry names into
// paths that cannot leave the folder they are unpacked into. Entries compressed with Deflate, bzip2,
// xz or Zstandard unpack (the last two are decoded here where libzip lacks them), each checked
// against its CRC-32.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct zip;

namespace orbitane::zip {

// Why an archive could not be opened: the file itself (missing, unreadable), or its content is
// not a readable zip directory.
enum class OpenFailure { open, parse };

struct OpenError {
  OpenFailure kind = OpenFailure::parse;
  std::string text;  // libzip's description
};

struct Entry {
  std::uint64_t index = 0;
  std::string name;  // as stored
  std::uint64_t size = 0;
  bool is_dir = false;  // the name ends with "/"
  std::uint16_t method = 0;  // the compression method (0 stored, 8 Deflate, 12 bzip2, 93 Zstandard, 95 xz)
  // The stored name holds a NUL byte (libzip shows it as a blank; `name` is not the stored name).
  bool name_has_nul = false;
  // The entry's Unix mode bits when the archive was made on a Unix system, else none.
  std::optional<std::uint32_t> unix_mode;
  // A symbolic link (its data is the target), as a Unix-made archive marks it.
  bool is_link = false;
};

// Owns a libzip handle; letting it go discards it (nothing is written).
struct Discard {
  void operator()(struct ::zip* z) const noexcept;
};
using Handle = std::unique_ptr<struct ::zip, Discard>;

// One open archive. Not copyable; not safe to use from several threads at once.
class Archive {
 public:
  // Opens and checks the directory of a zip file.
  static std::expected<Archive, OpenError> open_file(const std::filesystem::path& path);
  // Reads a zip held in memory; `bytes` must outlive the archive.
  static std::expected<Archive, OpenError> open_bytes(std::string_view bytes);
  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;

  std::uint64_t size() const;
  // The entry at `index` (index order is directory order). Error: libzip's text.
  Result<Entry> entry(std::uint64_t index) const;

  // Copies the unpacked bytes of entry `index` into the open descriptor `fd` through a buffer of
  // `buffer` bytes. Error: the cause's own text (a damaged entry, a failed write).
  Status copy_to(std::uint64_t index, int fd, std::size_t buffer = 8 * 1024) const;

  // The unpacked bytes of entry `index`. Error: copy_to's, or an entry larger than `max_size`.
  Result<std::string> read(std::uint64_t index, std::uint64_t max_size) const;

  // The index of the entry stored under exactly `name`, or none.
  std::optional<std::uint64_t> find(std::string_view name) const;

 private:
  explicit Archive(struct ::zip* z) : z_(z) {}
  Status copy_into(std::uint64_t index, const std::function<Status(const char*, std::size_t)>& sink,
                   std::size_t buffer) const;
  Handle z_;
  std::vector<bool> nul_names_;  // by index, from the raw central directory; empty when unread
};

// The ordinary components of an entry name, joined with "/": the name is cut at its first NUL,
// both "/" and "\" separate components, and drive ("C:"), root, "." and ".." components are
// dropped. Empty when nothing ordinary is left.
std::filesystem::path safe_relative_path(std::string_view entry_name);

// The last component of an entry name ("/" and "\" separate), empty for a folder name.
std::string_view last_component(std::string_view entry_name);

// libzip's text for one of its error codes (ZIP_ER_...).
std::string code_text(int code);

}  // namespace orbitane::zip
