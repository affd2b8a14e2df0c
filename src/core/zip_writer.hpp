#pragma once
// Writing zip archives (libzip): a new archive, or an existing one edited in place. Nothing reaches
// the disk before commit(), which writes a hidden staging file beside the target
// (".<name>.XXXXXX", locked while it is written) and renames it over the target: a failure at any
// point leaves the old file (or none) in place, never a partial one. A staging file left by a
// writer that was killed is removed by the next writer of the same folder and extension. Files
// added by path are read during commit(), streamed, never held whole in memory.
//
// Not copyable; not safe to use from several threads at once.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_archive.hpp"

struct zip;

namespace orbitane::zip {

// The directory type bit of a folder entry's Unix mode.
inline constexpr std::uint32_t kDirectoryType = 040000;

// The time for an entry's MS-DOS date and time fields. libzip writes those in local time; this
// turns `utc` into the moment whose local time reads as the UTC time of `utc`, so that the
// fields hold UTC.
std::time_t dos_time_of_utc(std::time_t utc);

class Writer {
 public:
  enum class OpenFailure { open, parse };
  struct OpenError {
    OpenFailure kind = OpenFailure::parse;
    std::string text;  // libzip's description
  };

  // Why commit() failed: creating the temporary file, renaming it over the target, reading a file
  // added by path (the text then is the one given with that file), or anything else.
  enum class CommitFailure { temp_file, rename, source, other };
  struct CommitError {
    CommitFailure kind = CommitFailure::other;
    std::string text;
  };

  // The texts of a file added by path: its entry cannot be added (the prefix and libzip's text),
  // the file cannot be opened or read (the prefix and the system's text).
  struct FileTexts {
    std::string add_failed;
    std::string open_failed;
    std::string read_failed;
  };

  // An entry as it stands in the archive.
  struct Entry {
    std::string name;
    bool unix_made = false;      // "version made by" names Unix
    bool dos_made = false;       // ... MS-DOS
    std::uint32_t attributes = 0;  // the external attributes
  };

  // A new, empty archive that commit() writes to `file`, replacing what stands there. Error:
  // libzip's text.
  static Result<Writer> create(const std::filesystem::path& file);
  // The archive in `file`, to be changed. Error: the file cannot be read, or is no readable zip.
  static std::expected<Writer, OpenError> edit(const std::filesystem::path& file);

  // Letting a writer go discards every change not committed.
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  // Entries, deleted ones included (their index stays taken).
  std::uint64_t size() const;
  Result<Entry> entry(std::uint64_t index) const;
  Status remove(std::uint64_t index);
  // Gives an entry Unix mode bits and a modification time; its data is copied as it is stored.
  Status restamp(std::uint64_t index, std::uint32_t mode, std::time_t mtime);

  // A folder entry (stored; `name` ends with "/" or gets it).
  Status add_folder(std::string_view name, std::uint32_t mode, std::time_t mtime);
  // A Deflate entry holding `bytes`.
  Status add_bytes(std::string_view name, std::string bytes, std::uint32_t mode, std::time_t mtime);
  // A Deflate entry whose bytes are read from `file` during commit(). The file must open now too, so
  // that a missing one fails here, in the order of the entries.
  Status add_file(std::string_view name, const std::filesystem::path& file, FileTexts texts, std::uint32_t mode,
                  std::time_t mtime);

  // The same for the file named `file` in the folder open as `dir`, opened from it without
  // following a link (the folder stays open while the writer needs it).
  Status add_file_at(std::string_view name, std::shared_ptr<const UniqueFd> dir, const std::string& file,
                     FileTexts texts, std::uint32_t mode, std::time_t mtime);

  // Writes the archive and closes it; the object then holds nothing.
  std::expected<void, CommitError> commit();

  struct Failure;  // what the file sources report

 private:
  Writer(struct ::zip* z, std::shared_ptr<Failure> failure);
  Status finish_add(std::int64_t index, bool deflate, std::uint32_t mode, std::time_t mtime);
  Status add_source(std::string_view name, const std::filesystem::path& file, std::shared_ptr<const UniqueFd> dir,
                    FileTexts texts, std::uint32_t mode, std::time_t mtime);
  Handle z_;
  std::shared_ptr<Failure> failure_;
};

// Removes the staging files of writers that were killed: hidden files ".<name><extension>.XXXXXX"
// in `folder` that belong to this user, hold an archive's start (or nothing, once no longer fresh)
// and that no writer holds locked.
void remove_stale_staging(const std::filesystem::path& folder, std::string_view extension);

}  // namespace orbitane::zip
