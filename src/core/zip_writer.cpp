/*
 * Builds and edits zip archives through libzip with two callback sources: one streams an added
 * file at commit time, the other stands for the archive's own file. create() and edit() first
 * clear left-over staging files, then open the archive over a StagedFile. Adding, removing and
 * restamping change only libzip's state in memory; commit() calls zip_close, which drives the
 * callbacks through reading, writing and the final rename. The file sources share one Failure with
 * the Writer, so commit() can report the text given with a file. After commit(), whatever its
 * outcome, the Writer has no archive left.
 */
#include "core/zip_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <cctype>
#include <chrono>
#include <fstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/fd_write.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_archive.hpp"

namespace orbitane::zip {
namespace fs = std::filesystem;

// The first failure of a file source during commit(), with its text.
struct Writer::Failure {
  std::mutex mu;
  std::optional<std::string> text;
  void set(std::string t) {
    std::lock_guard lock(mu);
    // Later failures are dropped, so the text names the root cause and not what followed from it.
    if (!text) text = std::move(t);
  }
};

namespace {

// A file read at commit time.
struct FileSource {
  // Each added file has its own FileSource on the heap, deleted by ZIP_SOURCE_FREE. The shared
  // pointers keep the folder descriptor and the Failure alive for as long as libzip holds the
  // source, even if the Writer has been moved.
  fs::path path;  // a name in `dir` when that is set
  std::shared_ptr<const UniqueFd> dir;
  Writer::FileTexts texts;
  std::shared_ptr<Writer::Failure> failure;
  int fd = -1;
  zip_error_t error;
};

// libzip calls this with one command at a time; -1 means failure, and libzip then fetches the
// details with ZIP_SOURCE_ERROR. That is why the failing paths fill s->error as well as the shared
// Failure.
zip_int64_t file_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->fd = s->dir ? ::openat(s->dir->get(), s->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                     : ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (s->fd < 0) {
        // errno is saved first because building the text may change it.
        const int e = errno;
        s->failure->set(s->texts.open_failed + os_error_text(e));
        zip_error_set(&s->error, ZIP_ER_OPEN, e);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(s->fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int e = errno;
          s->failure->set(s->texts.read_failed + os_error_text(e));
          zip_error_set(&s->error, ZIP_ER_READ, e);
          return -1;
        }
        // A return of 0 tells libzip that the file has ended; a short read is fine, as it asks
        // again.
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      struct stat sb {};
      // A file that cannot be examined is no error here: the size is just left unset, and the OPEN
      // command then fails with the caller's own text. The size is also withheld for anything but
      // a regular file, where st_size does not tell how much can be read.
      const int got = s->dir ? ::fstatat(s->dir->get(), s->path.c_str(), &sb, AT_SYMLINK_NOFOLLOW)
                             : ::stat(s->path.c_str(), &sb);
      if (got == 0 && S_ISREG(sb.st_mode)) {
        st->size = static_cast<zip_uint64_t>(sb.st_size);
        st->valid |= ZIP_STAT_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // Covers a source that is freed while still open. CLOSE sets fd to -1, so a descriptor is
      // not closed twice.
      if (s->fd >= 0) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list must match the cases above and end with -1. SEEK is not in it, so libzip reads
      // the file once from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Breaks `utc` into UTC fields and reads those back as local time. For 12:00 UTC in a zone two
// hours ahead, mktime gives 10:00 UTC, whose local time reads 12:00.
std::time_t dos_time_of_utc(std::time_t utc) {
  struct tm fields {};
  gmtime_r(&utc, &fields);
  // -1 lets mktime find out whether summer time applies; the 0 left by gmtime_r would shift summer
  // dates by an hour.
  fields.tm_isdst = -1;
  const std::time_t t = mktime(&fields);
  // mktime reports a time it cannot represent as -1; the unshifted time then stands in.
  return t == -1 ? utc : t;
}

Writer::Writer(struct ::zip* z, std::shared_ptr<Failure> failure) : z_(z), failure_(std::move(failure)) {}

namespace {

// Tells a file that could not be read from one that is no usable zip: open_archive() maps these
// codes to OpenFailure::open and the rest to parse.
bool is_io_code(int code) {
  return code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ || code == ZIP_ER_SEEK ||
         code == ZIP_ER_MEMORY;
}

// mkostemp replaces the six X's and needs them at the very end. is_staging_name() relies on this
// length and on the leading dot, so the two must change together.
constexpr std::string_view kStagingSuffix = ".XXXXXX";

// The mode a new file gets: 0666 less this process's umask, read without changing it (umask()
// would change it for every thread for a moment).
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is octal: a umask of 0022 gives 0666 & ~0022 = 0644. stoul skips the blanks after
    // the colon.
    if (line.starts_with("Umask:")) return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // Used where the status file cannot be read or has no such line.
  return 0644;
}

// The archive's file as libzip reads and writes it: read from the target itself (when editing),
// written into a hidden staging file beside it, locked while it is written, and renamed over the
// target on commit.
struct StagedFile {
  // open_archive() allocates this and libzip owns it once the source exists; ZIP_SOURCE_FREE
  // deletes it. `in` and `out` are separate descriptors, so the old archive can still be read
  // while the new one is being written.
  fs::path target;
  bool existing = false;  // read the target's archive (edit) or start empty (create)
  UniqueFd in;
  std::uint64_t in_size = 0;
  std::uint64_t in_pos = 0;
  UniqueFd out;
  fs::path staging;
  zip_error_t error;

  // The default argument reads errno at the call, so this must directly follow the failed system
  // call. Where cleanup comes between, the caller saves errno and passes it in.
  zip_int64_t failed(int code, int sys = errno) {
    zip_error_set(&error, code, sys);
    return -1;
  }
  void drop_staging() {
    // `out` doubles as the sign that a staging file exists, so this does nothing before
    // BEGIN_WRITE, after a successful commit or on a second call.
    if (!out) return;
    out.reset();
    ::unlink(staging.c_str());
  }
};

zip_int64_t staged_file(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<StagedFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // The descriptor is kept across CLOSE, so opening again only rewinds and goes on reading the
      // same file, even if the name has since been given to another.
      if (!s->in) {
        s->in = UniqueFd(::open(s->target.c_str(), O_RDONLY | O_CLOEXEC));
        if (!s->in) return s->failed(ZIP_ER_OPEN);
      }
      s->in_pos = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      for (;;) {
        // The read position lives in in_pos and not in the descriptor, which lets SEEK and TELL
        // work without a system call.
        ssize_t n = ::pread(s->in.get(), data, len, static_cast<off_t>(s->in_pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return s->failed(ZIP_ER_READ);
        s->in_pos += static_cast<std::uint64_t>(n);
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_SEEK: {
      // in_size comes from the last STAT and is needed for seeks from the end. The helper refuses
      // a target outside the file and puts the error in s->error itself.
      zip_int64_t at = zip_source_seek_compute_offset(s->in_pos, s->in_size, data, len, &s->error);
      if (at < 0) return -1;
      s->in_pos = static_cast<std::uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(s->in_pos);
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      struct stat sb {};
      // A new archive starts from nothing, as for a file that is not there.
      if (!s->existing) return s->failed(ZIP_ER_READ, ENOENT);
      if (::stat(s->target.c_str(), &sb) != 0) return s->failed(ZIP_ER_READ);
      // Kept for SEEK as well as reported to libzip.
      s->in_size = static_cast<std::uint64_t>(sb.st_size);
      st->size = s->in_size;
      st->mtime = sb.st_mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE: {
      // The staging file must share the target's folder, as rename() works only within one file
      // system. For /a/b.zip the template is /a/.b.zip.XXXXXX.
      std::string name = (s->target.parent_path() / ("." + s->target.filename().string())).string();
      name += kStagingSuffix;
      // mkostemp writes the chosen name back into `name`, which must therefore be a writable
      // buffer.
      UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
      if (!fd) return s->failed(ZIP_ER_TMPOPEN);
      // Held until the staging file is renamed or removed: a cleaner takes only unlocked ones.
      (void)::flock(fd.get(), LOCK_EX);
      // Stored only once the file exists, so a failed attempt leaves nothing for drop_staging() to
      // remove.
      s->out = std::move(fd);
      s->staging = name;
      return 0;
    }
    case ZIP_SOURCE_WRITE:
      if (auto w = write_all(s->out.get(), static_cast<const char*>(data), len); !w) return s->failed(ZIP_ER_WRITE);
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (!args) return -1;
      // Moves the staging file's own offset, the one WRITE continues from; reading is unaffected.
      if (::lseek(s->out.get(), static_cast<off_t>(args->offset), args->whence) < 0) return s->failed(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      off_t at = ::lseek(s->out.get(), 0, SEEK_CUR);
      if (at < 0) return s->failed(ZIP_ER_TELL);
      return static_cast<zip_int64_t>(at);
    }
    case ZIP_SOURCE_COMMIT_WRITE: {
      // The file replaced keeps its mode; a new one gets the usual one.
      struct stat sb {};
      // mkostemp creates files as 0600, so the mode has to be set in either case. The target is
      // examined now, before the rename replaces it.
      const mode_t mode = ::stat(s->target.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : new_file_mode();
      // Both steps come before the rename: otherwise the target's name could, after a crash, lead
      // to a file whose data never reached the disk.
      if (::fchmod(s->out.get(), mode) != 0 || ::fdatasync(s->out.get()) != 0) {
        const int e = errno;
        s->drop_staging();
        return s->failed(ZIP_ER_WRITE, e);
      }
      if (::rename(s->staging.c_str(), s->target.c_str()) != 0) {
        const int e = errno;
        s->drop_staging();
        return s->failed(ZIP_ER_RENAME, e);
      }
      // The staging name is gone after the rename. Emptying `out` releases the lock and keeps the
      // later FREE from trying to unlink that name.
      s->out.reset();
      return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE:
      s->drop_staging();
      return 0;
    case ZIP_SOURCE_REMOVE:
      // libzip asks for this when no entries are left to write; a target that is already missing
      // counts as removed.
      if (::unlink(s->target.c_str()) != 0 && errno != ENOENT) return s->failed(ZIP_ER_REMOVE);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // An archive discarded halfway through writing ends up here, so its staging file goes too.
      s->drop_staging();
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      return s->failed(ZIP_ER_OPNOTSUPP, 0);
  }
}

// Opens `file` through a staged source, so that a failure carries the system's reason.
std::expected<struct ::zip*, Writer::OpenError> open_archive(const fs::path& file, bool existing, int flags) {
  zip_error_t err;
  zip_error_init(&err);
  auto fail_with = [&err](Writer::OpenFailure kind) {
    // The text belongs to `err`, so it is copied before zip_error_fini releases it.
    Writer::OpenError e{kind, zip_error_strerror(&err)};
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  };
  auto* staged = new StagedFile;
  staged->target = file;
  staged->existing = existing;
  zip_error_init(&staged->error);
  // Until this succeeds `staged` is ours to delete. Afterwards it belongs to `src`, and once
  // zip_open_from_source succeeds `src` belongs to the archive.
  zip_source_t* src = zip_source_function_create(&staged_file, staged, &err);
  if (!src) {
    zip_error_fini(&staged->error);
    delete staged;
    return fail_with(Writer::OpenFailure::open);
  }
  struct ::zip* z = zip_open_from_source(src, flags, &err);
  if (!z) {
    zip_source_free(src);  // frees staged
    return fail_with(is_io_code(zip_error_code_zip(&err)) ? Writer::OpenFailure::open : Writer::OpenFailure::parse);
  }
  zip_error_fini(&err);
  return z;
}

// Whether a staging file's name: "." + a name ending in `extension` + "." + six characters.
bool is_staging_name(std::string_view name, std::string_view extension) {
  const std::size_t tail = kStagingSuffix.size();
  // The length check comes first and makes the indexing below it valid. With ".zip" the shortest
  // match has 1 + 4 + 7 + 1 = 13 characters, such as ".b.zip.abc123".
  if (name.size() < 1 + extension.size() + tail + 1 || name[0] != '.' || name[name.size() - tail] != '.') return false;
  for (char c : name.substr(name.size() - tail + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  // What remains without the tail, ".b.zip" in that example, must end in the wanted extension.
  return name.substr(0, name.size() - tail).ends_with(extension);
}

}  // namespace

Result<Writer> Writer::create(const fs::path& file) {
  remove_stale_staging(file.parent_path(), file.extension().string());
  // ZIP_TRUNCATE makes libzip ignore the present content; the target itself stays as it is until
  // commit() renames over it.
  auto z = open_archive(file, false, ZIP_CREATE | ZIP_TRUNCATE);
  if (!z) return fail_text(z.error().text);
  return Writer(*z, std::make_shared<Failure>());
}

std::expected<Writer, Writer::OpenError> Writer::edit(const fs::path& file) {
  remove_stale_staging(file.parent_path(), file.extension().string());
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive that contradicts itself
  // is refused here and not changed.
  auto z = open_archive(file, true, ZIP_CHECKCONS);
  if (!z) return std::unexpected(z.error());
  return Writer(*z, std::make_shared<Failure>());
}

std::uint64_t Writer::size() const {
  zip_int64_t n = zip_get_num_entries(z_.get(), 0);
  // libzip gives -1 for a null archive, which is what the Writer holds after commit(); that comes
  // out as 0.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<Writer::Entry> Writer::entry(std::uint64_t index) const {
  // The name of a deleted entry is null, so a loop up to size() must expect an error for such an
  // index.
  const char* name = zip_get_name(z_.get(), index, 0);
  if (!name) return fail_text(zip_strerror(z_.get()));
  Entry e;
  e.name = name;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z_.get(), index, 0, &opsys, &attr) != 0) return fail_text(zip_strerror(z_.get()));
  e.unix_made = opsys == ZIP_OPSYS_UNIX;
  e.dos_made = opsys == ZIP_OPSYS_DOS;
  e.attributes = attr;
  return e;
}

Status Writer::remove(std::uint64_t index) {
  if (zip_delete(z_.get(), index) != 0) return fail_text(zip_strerror(z_.get()));
  return {};
}

Status Writer::restamp(std::uint64_t index, std::uint32_t mode, std::time_t mtime) {
  // The upper 16 bits of the external attributes hold the Unix mode: 0755 is 0x1ED and becomes
  // 0x01ED0000. The lower half, with the MS-DOS attributes, is set to zero.
  if (zip_file_set_external_attributes(z_.get(), index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_mtime(z_.get(), index, mtime, 0) != 0) {
    return fail_text(zip_strerror(z_.get()));
  }
  return {};
}

// Shared last step of the add methods, run once libzip has given the entry an index. An error here
// does not take the entry out again.
Status Writer::finish_add(std::int64_t index, bool deflate, std::uint32_t mode, std::time_t mtime) {
  // zlib's own default level (libzip's default would be the slowest, 9).
  constexpr zip_uint32_t kDeflateLevel = 6;
  const auto i = static_cast<zip_uint64_t>(index);
  if ((deflate && zip_set_file_compression(z_.get(), i, ZIP_CM_DEFLATE, kDeflateLevel) != 0) ||
      zip_file_set_external_attributes(z_.get(), i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_mtime(z_.get(), i, mtime, 0) != 0) {
    return fail_text(zip_strerror(z_.get()));
  }
  return {};
}

Status Writer::add_folder(std::string_view name, std::uint32_t mode, std::time_t mtime) {
  std::string n(name);
  if (!n.ends_with('/')) n += '/';
  zip_int64_t i = zip_dir_add(z_.get(), n.c_str(), ZIP_FL_ENC_UTF_8);
  if (i < 0) return fail_text(zip_strerror(z_.get()));
  // The type bit is added here, so callers pass permissions alone: 0755 becomes 040755.
  return finish_add(i, false, mode | kDirectoryType, mtime);
}

Status Writer::add_bytes(std::string_view name, std::string bytes, std::uint32_t mode, std::time_t mtime) {
  // libzip frees the copy with the source.
  void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
  if (!copy) return fail_text(code_text(ZIP_ER_MEMORY));
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(z_.get(), copy, bytes.size(), 1);
  if (!src) {
    std::free(copy);
    return fail_text(zip_strerror(z_.get()));
  }
  zip_int64_t i = zip_file_add(z_.get(), std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    // zip_file_add takes over the source only on success; freeing it here frees the copy with it.
    zip_source_free(src);
    return fail_text(zip_strerror(z_.get()));
  }
  return finish_add(i, true, mode, mtime);
}

Status Writer::add_file(std::string_view name, const fs::path& file, FileTexts texts, std::uint32_t mode,
                           std::time_t mtime) {
  return add_source(name, file, nullptr, std::move(texts), mode, mtime);
}

Status Writer::add_file_at(std::string_view name, std::shared_ptr<const UniqueFd> dir, const std::string& file,
                           FileTexts texts, std::uint32_t mode, std::time_t mtime) {
  return add_source(name, file, std::move(dir), std::move(texts), mode, mtime);
}

Status Writer::add_source(std::string_view name, const fs::path& file, std::shared_ptr<const UniqueFd> dir,
                          FileTexts texts, std::uint32_t mode, std::time_t mtime) {
  // Copied before `texts` is moved into the source. `dir` is copied into it too, not moved, as the
  // check at the end still uses it.
  const std::string add_failed = texts.add_failed, open_failed = texts.open_failed;
  auto* s = new FileSource{file, dir, std::move(texts), failure_, -1, {}};
  zip_error_init(&s->error);
  zip_source_t* src = zip_source_function(z_.get(), &file_source, s);
  if (!src) {
    zip_error_fini(&s->error);
    delete s;
    return fail_text(add_failed + zip_strerror(z_.get()));
  }
  zip_int64_t i = zip_file_add(z_.get(), std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(src);  // frees s
    return fail_text(add_failed + zip_strerror(z_.get()));
  }
  if (auto st = finish_add(i, true, mode, mtime); !st) return fail_text(add_failed + st.error());
  // Only tests that the file opens; file_source() opens it again during commit(), so many added
  // files do not hold many descriptors. O_NONBLOCK keeps the test from hanging on a named pipe
  // that has no writer.
  const int fd = dir ? ::openat(dir->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                     : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_text(open_failed + os_error_text(errno));
  ::close(fd);
  return {};
}

std::expected<void, Writer::CommitError> Writer::commit() {
  if (zip_close(z_.get()) == 0) {
    (void)z_.release();  // closed: nothing left to discard
    return {};
  }
  CommitError e;
  {
    std::lock_guard lock(failure_->mu);
    // Checked before libzip's own error, which would not say which file failed or use the caller's
    // wording.
    if (failure_->text) e = {CommitFailure::source, *failure_->text};
  }
  if (e.kind != CommitFailure::source) {
    // The error belongs to the archive, so its code and text are taken before z_ is reset.
    zip_error_t* ze = zip_get_error(z_.get());
    const int code = zip_error_code_zip(ze);
    e.kind = code == ZIP_ER_TMPOPEN ? CommitFailure::temp_file
             : code == ZIP_ER_RENAME ? CommitFailure::rename
                                     : CommitFailure::other;
    e.text = zip_error_strerror(ze);
  }
  // A failed zip_close leaves the archive open, so it has to be let go here.
  z_.reset();
  return std::unexpected(std::move(e));
}

}  // namespace orbitane::zip

namespace orbitane::zip {

void remove_stale_staging(const fs::path& folder, std::string_view extension) {
  // Without an extension, any hidden name with a six-character tail would match, including files
  // of other programs.
  if (extension.empty()) return;
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  // closedir() closes the descriptor it was given. Handing it a duplicate keeps `dir` open for the
  // openat and unlinkat calls below.
  DIR* d = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!d) return;
  // Names are gathered first, so the folder is not changed while it is being listed.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    if (is_staging_name(e->d_name, extension)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    // O_NOFOLLOW refuses links and O_NONBLOCK keeps a named pipe from blocking the open. The
    // checks below then apply to the opened file, whatever happens to its name.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sb {};
    if (!fd || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid()) continue;
    // A writer holds its staging file locked; an empty one may be a writer's between creating and
    // locking it, so only an old empty one counts as left over.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    char head[2] = {};
    const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    if (n == 0) {
      // An empty file last changed 20 seconds ago is left alone; one from five minutes ago is
      // removed.
      const auto age = now - std::chrono::system_clock::from_time_t(sb.st_mtime);
      if (age < std::chrono::minutes(1)) continue;
    } else if (n != 2 || head[0] != 'P' || head[1] != 'K') {
      continue;
    }
    // Between the open and the lock a writer may have finished and renamed its file, leaving the
    // name free for another. The name is removed only if it still leads to the file that was
    // checked and is now locked.
    struct stat again {};
    if (::fstatat(dir.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_ino == sb.st_ino &&
        again.st_dev == sb.st_dev) {
      (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
}

}  // namespace orbitane::zip
