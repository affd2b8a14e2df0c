#pragma once
// Reading zip archives (libzip), from a file or from bytes in memory, and turning entry names into
// paths that cannot leave the folder they are unpacked into.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // The entry's Unix mode bits when the archive was made on a Unix system, else none.
  std::optional<std::uint32_t> unix_mode;
};

// One open archive. Not copyable; not safe to use from several threads at once.
class Archive {
 public:
  // Opens and checks the directory of a zip file.
  static std::expected<Archive, OpenError> open_file(const std::filesystem::path& path);
  // Reads a zip held in memory; `bytes` must outlive the archive.
  static std::expected<Archive, OpenError> open_bytes(std::string_view bytes);
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::uint64_t size() const;
  // The entry at `index` (index order is directory order). Error: libzip's text.
  Result<Entry> entry(std::uint64_t index) const;

  // Copies the unpacked bytes of entry `index` into the open descriptor `fd` through a buffer of
  // `buffer` bytes. Error: the cause's own text (a damaged entry, a failed write).
  Status copy_to(std::uint64_t index, int fd, std::size_t buffer = 8 * 1024) const;

 private:
  explicit Archive(struct ::zip* z) : z_(z) {}
  struct ::zip* z_ = nullptr;
};

// The ordinary components of an entry name, joined with "/": the name is cut at its first NUL,
// both "/" and "\" separate components, and drive ("C:"), root, "." and ".." components are
// dropped. Empty when nothing ordinary is left.
std::filesystem::path safe_relative_path(std::string_view entry_name);

// The last component of an entry name ("/" and "\" separate), empty for a folder name.
std::string_view last_component(std::string_view entry_name);

}  // namespace orbitane::zip
