/*
 * Unpacks archive entries below one destination folder. extract_entries asks `place` where each
 * entry goes and sends it to make_dirs or write_entry; these and create_file charge the budget
 * first, then reach the disk through open_folder and open_file. An Extraction holds a pointer to
 * its budget, so the budget must outlive it, and several may share one. Failures come back as
 * ExtractError values.
 */
#include "core/zip_extract.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orbitane::zip {
namespace fs = std::filesystem;
namespace {

ExtractError os_failure(ExtractStep step, fs::path path, int code) { return {step, std::move(path), code, {}}; }

// The names of `rel`, or none when one is not an ordinary name.
std::optional<std::vector<std::string>> names_of(const fs::path& rel) {
  // An absolute path is refused outright. An empty `rel` passes with an empty list, which
  // open_folder takes as the destination itself and open_file refuses.
  if (rel.has_root_path()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : rel) {
    const std::string& s = part.native();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == ".." || s.find('\0') != std::string::npos) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

}  // namespace

Extracted<> Extraction::at(Extracted<> refused, const fs::path& rel) const {
  // The budget does not know which path it refused, so it is filled in here; `refused` must hold
  // an error.
  refused.error().path = dest_ / rel;
  return refused;
}

Extracted<> ExtractBudget::take_entry() {
  if (entries_ >= limits_.max_entries) {
    return std::unexpected(ExtractError{ExtractStep::budget, {}, 0,
                                        fmt::format("the archive holds more than {} entries", limits_.max_entries)});
  }
  ++entries_;
  return {};
}

Extracted<> ExtractBudget::take_bytes(std::uint64_t n) {
  // bytes_ never exceeds max_bytes, so the subtraction cannot wrap. With 7 of 10 used, 4 > 3 is
  // refused and the count stays at 7.
  if (n > limits_.max_bytes - bytes_) {
    return std::unexpected(ExtractError{ExtractStep::budget, {}, 0,
                                        fmt::format("the archive unpacks to more than {} bytes", limits_.max_bytes)});
  }
  bytes_ += n;
  return {};
}

Extracted<Extraction> Extraction::open(const fs::path& dest, ExtractBudget& budget, bool exact_modes) {
  UniqueFd dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_failure(ExtractStep::make_dir, dest, errno));
  return Extraction(std::move(dir), dest, budget, exact_modes);
}

Extracted<UniqueFd> Extraction::open_folder(const fs::path& rel, bool make) {
  auto names = names_of(rel);
  if (!names) return std::unexpected(os_failure(ExtractStep::make_dir, dest_ / rel, EINVAL));
  // The walk starts on a duplicate, because `at` is replaced at each step and dir_ must stay open
  // for later entries.
  UniqueFd at(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
  if (!at) return std::unexpected(os_failure(ExtractStep::make_dir, dest_, errno));
  for (const auto& name : *names) {
    // EEXIST is no failure yet: the openat below decides whether what stands there is a real
    // folder.
    if (make && ::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_failure(ExtractStep::make_dir, dest_ / rel, errno));
    }
    // A link in its place (to a folder or not) is refused, not followed.
    UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(os_failure(ExtractStep::make_dir, dest_ / rel, errno));
    at = std::move(next);
  }
  return at;
}

Extracted<UniqueFd> Extraction::open_file(const fs::path& rel, mode_t mode) {
  auto names = names_of(rel);
  if (!names || names->empty()) return std::unexpected(os_failure(ExtractStep::create_file, dest_ / rel, EINVAL));
  const std::string file = names->back();
  auto parent = open_folder(fs::path(rel).parent_path(), true);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd fd;
  if (rename_taken_) {
    constexpr unsigned kMaxTries = 9999;
    std::string name = file;
    // The plain name is tried first, and each retry derives from `file`, not from the last
    // attempt: "a", then rename("a", 2), then rename("a", 3), up to 9999 attempts in all. O_EXCL
    // makes testing and creating one step, so a file that appears meanwhile is not overwritten.
    for (unsigned n = 2; !fd && n <= kMaxTries + 1; ++n) {
      fd = UniqueFd(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd && errno != EEXIST) break;
      if (!fd) name = rename_taken_(file, n);
    }
  } else {
    fd = UniqueFd(::openat(parent->get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  }
  if (!fd) return std::unexpected(os_failure(ExtractStep::create_file, dest_ / rel, errno));
  // O_CREAT leaves an existing file its old mode, and the umask trims a new one.
  if (exact_modes_) (void)::fchmod(fd.get(), mode);
  return fd;
}

Extracted<> Extraction::make_dirs(const fs::path& rel) {
  // Charged before anything is made, so a refused entry leaves no folder behind. Missing parents
  // made on the way are not counted.
  if (auto t = budget_->take_entry(); !t) return at(t, rel);
  auto folder = open_folder(rel, true);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

Extracted<> Extraction::write_entry(const Archive& archive, std::uint64_t index, const fs::path& rel, mode_t mode) {
  auto e = archive.entry(index);
  if (!e) return std::unexpected(ExtractError{ExtractStep::entry, {}, 0, e.error()});
  // The stated size is what comes out at most: the reader stops an entry that would give more.
  if (auto t = budget_->take_entry(); !t) return at(t, rel);
  if (auto t = budget_->take_bytes(e->size); !t) return at(t, rel);
  auto fd = open_file(rel, mode);
  if (!fd) return std::unexpected(fd.error());
  const fs::path out = dest_ / rel;
  if (auto st = archive.copy_to(index, fd->get(), 64 * 1024); !st) {
    return std::unexpected(ExtractError{ExtractStep::write_file, out, 0, st.error()});
  }
  // Closed by hand because close can report a write error that came late; release() keeps the
  // destructor from closing the descriptor again.
  if (::close(fd->release()) != 0) return std::unexpected(os_failure(ExtractStep::write_file, out, errno));
  return {};
}

Extracted<UniqueFd> Extraction::create_file(const fs::path& rel, mode_t mode) {
  if (auto t = budget_->take_entry(); !t) return std::unexpected(at(t, rel).error());
  return open_file(rel, mode);
}

Extracted<> extract_entries(const Archive& archive, Extraction& into,
                            const std::function<std::optional<Placement>(const Entry&)>& place) {
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    auto e = archive.entry(i);
    if (!e) return std::unexpected(ExtractError{ExtractStep::entry, {}, 0, e.error()});
    auto where = place(*e);
    if (!where) continue;
    // The first failure ends the run, and entries already unpacked stay on disk.
    if (auto r = where->folder ? into.make_dirs(where->rel) : into.write_entry(archive, i, where->rel, where->mode); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace orbitane::zip
