/*
 * Wraps a libarchive read handle as a forward-only stream of entries. Opening picks the formats
 * and filters, next() reads one header into an ArchiveItem, and copy_to() then writes that entry's
 * data before the following next() moves on. The format and filter that type() and raw() report
 * are settled by reading the first header. Names are handed out as stored, so a caller has to pass
 * each through unsafe_entry_name before using it as a path.
 */
#include "desktop/archive_reader.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

namespace orbitane::desktop {
namespace {

// libarchive may have no text for a failure, so a null or empty message gives way to the fallback.
std::string error_of(struct ::archive* a, std::string_view fallback) {
  const char* e = archive_error_string(a);
  return e && *e ? std::string(e) : std::string(fallback);
}

// The caller owns the handle; null means it could not be allocated.
struct ::archive* new_reader(bool zip_streaming) {
  struct ::archive* a = archive_read_new();
  if (!a) return nullptr;
  archive_read_support_filter_all(a);
  if (zip_streaming) {
    // Only the streamable zip reader is registered here, because the full set also brings the one
    // that loads the central directory.
    archive_read_support_format_zip_streamable(a);
  } else {
    archive_read_support_format_all(a);
  }
  // Bids last: a lone compressed file, told apart from a plain one by its filter (raw()).
  archive_read_support_format_raw(a);
  return a;
}

// An empty suffix stands for no compression as well as for a filter not listed here.
std::string_view filter_suffix(int code) {
  switch (code) {
    case ARCHIVE_FILTER_GZIP: return "gz";
    case ARCHIVE_FILTER_BZIP2: return "bz2";
    case ARCHIVE_FILTER_XZ: return "xz";
    case ARCHIVE_FILTER_LZMA: return "lzma";
    case ARCHIVE_FILTER_ZSTD: return "zst";
    case ARCHIVE_FILTER_LZ4: return "lz4";
    case ARCHIVE_FILTER_COMPRESS: return "Z";
    case ARCHIVE_FILTER_LZIP: return "lz";
    default: return {};
  }
}

}  // namespace

void ArchiveReader::Free::operator()(struct ::archive* a) const noexcept { archive_read_free(a); }

ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open_file(const std::filesystem::path& path, bool zip_streaming) {
  ArchiveReader r(new_reader(zip_streaming));
  if (!r.a_) return fail_text("out of memory");
  // On failure the error text is copied out before the local reader frees the handle.
  if (archive_read_open_filename(r.a_.get(), path.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return fail_text(error_of(r.a_.get(), "not a readable archive"));
  }
  return r;
}

Result<ArchiveReader> ArchiveReader::open_bytes(std::string_view bytes, bool zip_streaming) {
  ArchiveReader r(new_reader(zip_streaming));
  if (!r.a_) return fail_text("out of memory");
  if (archive_read_open_memory(r.a_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail_text(error_of(r.a_.get(), "not a readable archive"));
  }
  return r;
}

Result<std::optional<ArchiveItem>> ArchiveReader::next() {
  struct ::archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_.get(), &e);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveItem>();
  // libarchive's codes fall as they get worse, so a warning still yields a usable entry and only a
  // failed or fatal header stops here.
  if (rc < ARCHIVE_WARN) return fail_text(error_of(a_.get(), "a damaged entry header"));
  // A plain file read by the raw format is no archive at all.
  if (raw() && archive_filter_count(a_.get()) <= 1) return fail_text("not an archive");
  ArchiveItem item;
  const char* name = archive_entry_pathname_utf8(e);
  // The UTF-8 form is null when the stored name cannot be converted; the raw bytes are used then.
  if (!name) name = archive_entry_pathname(e);
  item.name = name ? name : "";
  const auto type = archive_entry_filetype(e);
  item.folder = type == AE_IFDIR;
  // A hard link carries the file type of an ordinary file, so it is recognised by its link target
  // instead.
  item.link = type == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
  item.special = !item.link && type != AE_IFDIR && type != AE_IFREG;
  // An unknown size becomes 0, as for a lone compressed stream, so 0 does not prove the entry
  // empty. Limits on unpacked data belong in copy_to's `take`, which sees the real block sizes.
  item.size = archive_entry_size_is_set(e) && archive_entry_size(e) > 0 ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
  item.mtime = archive_entry_mtime_is_set(e) ? static_cast<std::int64_t>(archive_entry_mtime(e)) : 0;
  item.mode = archive_entry_perm(e);
  return std::optional<ArchiveItem>(std::move(item));
}

Status ArchiveReader::copy_to(int fd, const std::function<Status(std::uint64_t)>& take) {
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a_.get(), &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail_text(error_of(a_.get(), "a damaged entry"));
    if (size == 0) continue;
    // Asked before the write, so a refused block never reaches the file, though earlier blocks
    // remain in it.
    if (auto t = take(size); !t) return t;
    // Sparse entries give their blocks at offsets; the gaps stay holes.
    if (::lseek(fd, offset, SEEK_SET) < 0) return fail_text(std::strerror(errno));
    const char* p = static_cast<const char*>(block);
    // write may accept only part of a block or be interrupted by a signal; the loop resumes from
    // the bytes already written.
    for (size_t done = 0; done < size;) {
      ssize_t w = ::write(fd, p + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail_text(std::strerror(errno));
      done += static_cast<size_t>(w);
    }
  }
}

bool ArchiveReader::raw() const { return archive_format(a_.get()) == ARCHIVE_FORMAT_RAW; }

std::string ArchiveReader::type() const {
  // The mask drops the variant bits, so ustar and pax archives both count as tar.
  const int format = archive_format(a_.get()) & ARCHIVE_FORMAT_BASE_MASK;
  const std::string filter(filter_suffix(archive_filter_code(a_.get(), 0)));
  std::string base;
  switch (format) {
    case ARCHIVE_FORMAT_7ZIP: return "7z";
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5: return "rar";
    case ARCHIVE_FORMAT_ZIP: return "zip";
    case ARCHIVE_FORMAT_RAW: return filter.empty() ? "raw" : filter;
    case ARCHIVE_FORMAT_TAR: base = "tar"; break;
    case ARCHIVE_FORMAT_CPIO: base = "cpio"; break;
    case ARCHIVE_FORMAT_ISO9660: base = "iso"; break;
    case ARCHIVE_FORMAT_AR: base = "ar"; break;
    case ARCHIVE_FORMAT_CAB: return "cab";
    case ARCHIVE_FORMAT_LHA: return "lha";
    case ARCHIVE_FORMAT_XAR: return "xar";
    case ARCHIVE_FORMAT_WARC: base = "warc"; break;
    default: base = "archive"; break;
  }
  // A gzip-filtered tar gives "tar.gz" and an unfiltered one "tar"; formats that returned above
  // ignore the filter.
  return filter.empty() ? base : base + "." + filter;
}

// Refuses on form alone, without resolving the path: "a/../b" is rejected although it would stay
// inside, while "a..b" passes because only a whole part equal to ".." counts.
std::optional<std::string> unsafe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "the entry name holds a NUL character";
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return "the entry name is an absolute path";
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return "the entry name starts with a drive";
  }
  std::size_t start = 0;
  // start may equal the size after a trailing separator, as in "dir/"; the last part is then empty
  // and harmless.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return "the entry name climbs out of the folder";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace orbitane::desktop
