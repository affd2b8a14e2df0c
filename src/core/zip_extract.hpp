#pragma once
// Unpacking zip entries into a folder. Every folder and file below the folder is reached from the
// folder's own descriptor one name at a time, none through a link (O_NOFOLLOW at every step), so
// that no entry writes outside the folder whatever already stands in it; and what an unpacking
// writes counts against a budget of bytes and entries, checked before each entry is written and
// as its bytes come.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_archive.hpp"

namespace orbitane::zip {

// The most an unpacking may write: unpacked bytes of all its files, and entries (files and
// folders). A package or installer archive of this system stays far below both.
struct ExtractLimits {
  std::uint64_t max_bytes = 2ull << 30;
  std::uint64_t max_entries = 65'536;
};

enum class ExtractStep { entry, make_dir, create_file, write_file, budget };

struct ExtractError {
  ExtractStep step = ExtractStep::write_file;
  std::filesystem::path path;  // the folder or file concerned (empty for an entry of the archive)
  int code = 0;                // the system's error number, or 0 when `cause` says it
  std::string cause;           // the archive's or the budget's text when `code` is 0
};

template <class T = void>
using Extracted = std::expected<T, ExtractError>;

// What one unpacking has used of its limits; shared by the folders it fills. Not thread-safe.
class ExtractBudget {
 public:
  explicit ExtractBudget(ExtractLimits limits = {}) : limits_(limits) {}
  // Counts one more entry. Error (step budget): "the archive holds more than N entries".
  Extracted<> take_entry();
  // Counts `n` more bytes. Error (step budget): "the archive unpacks to more than N bytes".
  Extracted<> take_bytes(std::uint64_t n);
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t entries() const { return entries_; }

 private:
  ExtractLimits limits_;
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
};

// One folder being filled. `rel` paths are relative, made of ordinary names only ("", "." and
// ".." are refused with EINVAL).
class Extraction {
 public:
  // Opens `dest`, which must be a folder (a link to it is followed; below it none is). With
  // `exact_modes`, files get exactly the mode asked for, whatever the umask or the mode of a file
  // they replace.
  static Extracted<Extraction> open(const std::filesystem::path& dest, ExtractBudget& budget, bool exact_modes = false);

  // Makes the folder `rel` and its missing parents; counts one entry.
  Extracted<> make_dirs(const std::filesystem::path& rel);
  // Creates (or truncates) the file `rel`, its missing folders first, and copies entry `index`
  // into it; counts one entry and its size.
  Extracted<> write_entry(const Archive& archive, std::uint64_t index, const std::filesystem::path& rel, mode_t mode);
  // Creates (or truncates) the file `rel`, its missing folders first, for bytes of another archive
  // format; counts one entry. The caller counts the bytes it writes (budget().take_bytes).
  Extracted<UniqueFd> create_file(const std::filesystem::path& rel, mode_t mode);

  // From now on a file is never replaced: a name already taken in its folder is passed over for
  // the first free `rename(name, n)`, n = 2, 3, ... (folders are entered as they are).
  void keep_existing(std::function<std::string(std::string_view name, unsigned n)> rename) {
    rename_taken_ = std::move(rename);
  }

  ExtractBudget& budget() { return *budget_; }
  const std::filesystem::path& folder() const { return dest_; }

 private:
  Extraction(UniqueFd dir, std::filesystem::path dest, ExtractBudget& budget, bool exact)
      : dir_(std::move(dir)), dest_(std::move(dest)), budget_(&budget), exact_modes_(exact) {}
  Extracted<UniqueFd> open_folder(const std::filesystem::path& rel, bool make);
  Extracted<UniqueFd> open_file(const std::filesystem::path& rel, mode_t mode);
  // A budget refusal, naming the path it was for.
  Extracted<> at(Extracted<> refused, const std::filesystem::path& rel) const;
  UniqueFd dir_;
  std::filesystem::path dest_;
  ExtractBudget* budget_;
  bool exact_modes_;
  std::function<std::string(std::string_view, unsigned)> rename_taken_;
};

// Where an entry goes: a path below the folder, as a folder or a file with its mode.
struct Placement {
  std::filesystem::path rel;
  bool folder = false;
  mode_t mode = 0666;
};

// Unpacks the entries of `archive` in index order, each where `place` puts it (none: passed over).
Extracted<> extract_entries(const Archive& archive, Extraction& into,
                            const std::function<std::optional<Placement>(const Entry&)>& place);

}  // namespace orbitane::zip
