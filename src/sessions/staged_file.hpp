#pragma once
// A file that is written first and named last, so that a crash (kill -9, power loss) never leaves a
// partial file under a name that counts: it is filled as an unnamed file of its target folder
// (O_TMPFILE) and published with a hard link, which never replaces an existing entry. Where the
// file system has no unnamed files, a hidden temporary name (".orbitane-staged-<uuid>") stands in
// and is removed after the link; a crash can then leave such a hidden file, never a final name.
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"

namespace orbitane::sessions {

class StagedFile {
 public:
  // Starts a file in `dir` with permission bits `mode` (the process's umask applies). With
  // `unnamed` false the hidden-name form is used from the start (tests of that form). Error: the
  // system's text (the folder is missing or not writable...).
  static Result<StagedFile> create(const std::filesystem::path& dir, mode_t mode, bool unnamed = true);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();  // an unpublished file is discarded

  // The descriptor to write to; owned by this object.
  int fd() const { return fd_; }
  // Writes all of `data`. Error: the system's text.
  Status write_all(std::string_view data);
  // Appends everything that remains readable from `from` (a regular file's descriptor).
  Status copy_from(int from);
  // Flushes the data to the disk. Call before publish.
  Status flush();
  // Gives the file the name `target` (in the folder given to create). Answers false, changing
  // nothing, when an entry of that name exists already (a dangling link included): try another
  // name. After a true answer the file is published and the object holds nothing more to discard.
  Result<bool> publish(const std::filesystem::path& target);
  // Gives the file the name `target`, replacing in one step whatever file stands there (readers see
  // the old content or the new, never a mix). Error: the system's text; the file stays unpublished.
  Status replace(const std::filesystem::path& target);

 private:
  int link_as(const std::filesystem::path& target) const;
  static void flush_folder(const std::filesystem::path& target);
  StagedFile(int fd, std::filesystem::path temp_name) : fd_(fd), temp_(std::move(temp_name)) {}
  int fd_ = -1;
  std::filesystem::path temp_;  // empty for an unnamed file
  bool published_ = false;
};

}  // namespace orbitane::sessions
