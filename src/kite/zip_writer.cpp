/*
 * Builds or edits a zip archive through libzip, which gathers the changes in memory and writes
 * them out in commit(). Adding a file only registers a callback source; its contents are read
 * while zip_close runs, long after add_file returned. A read failure therefore travels through a
 * Failure object shared by the writer and its file sources, and commit() prefers that text to
 * libzip's own. Each add makes a source, hands it to the archive and then sets compression,
 * attributes and time in finish_add. After commit() the writer holds no archive, whether it
 * succeeded or not.
 */
#include "kite/zip_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/os_error.hpp"
#include "core/zip_archive.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;

// The first failure of a file source during commit(), with its text.
struct ZipWriter::Failure {
  std::mutex mu;
  std::optional<std::string> text;
  void set(std::string t) {
    std::lock_guard lock(mu);
    if (!text) text = std::move(t);
  }
};

namespace {

// A file read at commit time.
struct FileSource {
  fs::path path;
  ZipWriter::FileTexts texts;
  std::shared_ptr<ZipWriter::Failure> failure;
  // -1 means not open; closing resets it, so the later free does not close the descriptor twice.
  int fd = -1;
  zip_error_t error;
};

// libzip drives the source through this one function, a command at a time. Failures return -1 with
// the reason left in s->error, which libzip then fetches with ZIP_SOURCE_ERROR.
zip_int64_t file_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (s->fd < 0) {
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
        // Fewer bytes than asked for are fine, and 0 tells libzip the file has ended.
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
      // Works on the path because libzip may ask before opening. Without a regular file the size
      // stays unmarked, so libzip treats it as unknown instead of trusting a zero.
      if (::stat(s->path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
        st->size = static_cast<zip_uint64_t>(sb.st_size);
        st->valid |= ZIP_STAT_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The source owns s, so this is where it ends; nothing may touch s afterwards.
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Zip's DOS time fields hold local time, and libzip fills them by converting to the local zone.
// This returns the moment whose local clock shows the UTC reading: at UTC+8, 12:00 UTC is read by
// mktime as 12:00 local, which is 04:00 UTC, and libzip then stores 12:00. A failed conversion
// gives back the input.
std::time_t dos_time_of_utc(std::time_t utc) {
  struct tm fields {};
  gmtime_r(&utc, &fields);
  // Lets mktime work out whether daylight saving applies; gmtime_r has set it to 0, which would
  // shift summer times by an hour.
  fields.tm_isdst = -1;
  const std::time_t t = mktime(&fields);
  return t == -1 ? utc : t;
}

ZipWriter::ZipWriter(struct ::zip* z, std::shared_ptr<Failure> failure) : z_(z), failure_(std::move(failure)) {}

namespace {

// Separates a file that could not be accessed from one that was read but is not a valid archive.
bool is_io_code(int code) {
  return code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ || code == ZIP_ER_SEEK ||
         code == ZIP_ER_MEMORY;
}

// Opens `file` through a file source, so that a failure carries the system's reason.
std::expected<struct ::zip*, ZipWriter::OpenError> open_archive(const fs::path& file, int flags) {
  zip_error_t err;
  zip_error_init(&err);
  // The text is copied into the result before zip_error_fini, which may free the string it came
  // from.
  auto fail_with = [&err](ZipWriter::OpenFailure kind) {
    ZipWriter::OpenError e{kind, zip_error_strerror(&err)};
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  };
  zip_source_t* src = zip_source_file_create(file.c_str(), 0, -1, &err);
  if (!src) return fail_with(ZipWriter::OpenFailure::open);
  struct ::zip* z = zip_open_from_source(src, flags, &err);
  if (!z) {
    // libzip takes over the source only when the open succeeds.
    zip_source_free(src);
    return fail_with(is_io_code(zip_error_code_zip(&err)) ? ZipWriter::OpenFailure::open : ZipWriter::OpenFailure::parse);
  }
  zip_error_fini(&err);
  return z;
}

}  // namespace

Result<ZipWriter> ZipWriter::create(const fs::path& file) {
  auto z = open_archive(file, ZIP_CREATE | ZIP_TRUNCATE);
  if (!z) return fail_text(z.error().text);
  return ZipWriter(*z, std::make_shared<Failure>());
}

std::expected<ZipWriter, ZipWriter::OpenError> ZipWriter::edit(const fs::path& file) {
  auto z = open_archive(file, ZIP_CHECKCONS);
  if (!z) return std::unexpected(z.error());
  return ZipWriter(*z, std::make_shared<Failure>());
}

// Deleted entries still count, as libzip keeps their slots until the archive is closed. Indexes
// thus stay stable while a caller loops and removes, but entry() fails for a removed one.
std::uint64_t ZipWriter::size() const {
  zip_int64_t n = zip_get_num_entries(z_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipWriter::Entry> ZipWriter::entry(std::uint64_t index) const {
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

Status ZipWriter::remove(std::uint64_t index) {
  if (zip_delete(z_.get(), index) != 0) return fail_text(zip_strerror(z_.get()));
  return {};
}

// The upper 16 bits of a Unix entry's attributes hold the mode with its file type: 0100644 is
// 0x81A4 and is stored as 0x81A40000.
Status ZipWriter::restamp(std::uint64_t index, std::uint32_t mode, std::time_t mtime) {
  if (zip_file_set_external_attributes(z_.get(), index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_mtime(z_.get(), index, mtime, 0) != 0) {
    return fail_text(zip_strerror(z_.get()));
  }
  return {};
}

Status ZipWriter::finish_add(std::int64_t index, bool deflate, std::uint32_t mode, std::time_t mtime) {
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

Status ZipWriter::add_folder(std::string_view name, std::uint32_t mode, std::time_t mtime) {
  std::string n(name);
  if (!n.ends_with('/')) n += '/';
  zip_int64_t i = zip_dir_add(z_.get(), n.c_str(), ZIP_FL_ENC_UTF_8);
  if (i < 0) return fail_text(zip_strerror(z_.get()));
  return finish_add(i, false, mode | kDirectoryType, mtime);
}

Status ZipWriter::add_bytes(std::string_view name, std::string bytes, std::uint32_t mode, std::time_t mtime) {
  // libzip frees the copy with the source.
  void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
  if (!copy) return fail_text(zip::code_text(ZIP_ER_MEMORY));
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(z_.get(), copy, bytes.size(), 1);
  if (!src) {
    // Until a source exists the copy is still ours; from then on, freeing the source frees it too.
    std::free(copy);
    return fail_text(zip_strerror(z_.get()));
  }
  zip_int64_t i = zip_file_add(z_.get(), std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(src);
    return fail_text(zip_strerror(z_.get()));
  }
  return finish_add(i, true, mode, mtime);
}

Status ZipWriter::add_file(std::string_view name, const fs::path& file, FileTexts texts, std::uint32_t mode,
                           std::time_t mtime) {
  // Copied first, because texts is moved into the source below and these prefixes are needed after
  // that.
  const std::string add_failed = texts.add_failed, open_failed = texts.open_failed;
  auto* s = new FileSource{file, std::move(texts), failure_, -1, {}};
  zip_error_init(&s->error);
  zip_source_t* src = zip_source_function(z_.get(), &file_source, s);
  // No source took ownership of s, so it is taken apart by hand here; later failures leave that to
  // ZIP_SOURCE_FREE.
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
  // Probes the file now, so that an unreadable one is reported by this call and not first at
  // commit. O_NONBLOCK keeps a FIFO without a writer from hanging the open. The descriptor is not
  // kept, so many added files do not use up the process's limit.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_text(open_failed + os_error_text(errno));
  ::close(fd);
  return {};
}

std::expected<void, ZipWriter::CommitError> ZipWriter::commit() {
  if (zip_close(z_.get()) == 0) {
    (void)z_.release();  // closed: nothing left to discard
    return {};
  }
  CommitError e;
  {
    // A source's own failure goes first: it carries the caller's wording and the system's reason,
    // where libzip has only a general code.
    std::lock_guard lock(failure_->mu);
    if (failure_->text) e = {CommitFailure::source, *failure_->text};
  }
  if (e.kind != CommitFailure::source) {
    zip_error_t* ze = zip_get_error(z_.get());
    const int code = zip_error_code_zip(ze);
    e.kind = code == ZIP_ER_TMPOPEN ? CommitFailure::temp_file
             : code == ZIP_ER_RENAME ? CommitFailure::rename
                                     : CommitFailure::other;
    e.text = zip_error_strerror(ze);
  }
  // A failed zip_close leaves the archive open, so it is let go here. The error text was copied
  // before this, since it belongs to the archive.
  z_.reset();
  return std::unexpected(std::move(e));
}

}  // namespace orbitane::kite
