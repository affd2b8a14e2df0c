/*
 * Reads zip archives through libzip and streams unpacked entries to a descriptor or a string.
 * Opening by path or from memory hands the libzip handle to an Archive, then walks the raw central
 * directory once for names holding a NUL byte; entry() joins that list with libzip's own figures.
 * copy_to and read differ in their sink and share copy_into, which picks libzip's decoder or
 * decode_stream and holds the output against the directory's size. The path functions at the end
 * work on names alone and need no open archive.
 */
#include "core/zip_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include "core/fd_write.hpp"
#include "core/unique_fd.hpp"

namespace orbitane::zip {
namespace fs = std::filesystem;
namespace {

// Codes about reaching or reading the bytes, and lack of memory, count as open; any other code
// falls to parse, so a new libzip code is reported as bad content.
OpenFailure kind_of(int code) {
  switch (code) {
    case ZIP_ER_OPEN:
    case ZIP_ER_NOENT:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_MEMORY:
      return OpenFailure::open;
    default:
      return OpenFailure::parse;
  }
}

constexpr std::uint16_t kZstd = 93;
constexpr std::uint16_t kXz = 95;

// Little-endian value of up to four bytes, built from the last byte down: 34 12 gives 0x12, then
// 0x1200 | 0x34 = 0x1234. More than four would push the high bytes out of the 32-bit result, so
// le64 joins two halves.
std::uint32_t le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
std::uint64_t le64(const unsigned char* p) { return le(p, 4) | static_cast<std::uint64_t>(le(p + 4, 4)) << 32; }

// Reads `n` bytes at `at` of the archive, or fails.
using ReadAt = std::function<bool(std::uint64_t at, std::size_t n, std::string& out)>;

// Which stored names hold a NUL byte, by entry index (the central directory's order, which is
// libzip's). libzip turns such a byte into a blank, so only the raw directory tells. Empty when the
// directory cannot be walked here (libzip's own checks still apply).
std::vector<bool> scan_nul_names(std::uint64_t file_size, const ReadAt& read) {
  constexpr std::size_t kEocd = 22;
  if (file_size < kEocd) return {};
  // The end record is 22 bytes plus a comment of at most 65535, so this tail is long enough to
  // hold it wherever it starts. A shorter file is read whole.
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEocd + 0xFFFF));
  std::string t;
  if (!read(file_size - tail, tail, t)) return {};
  std::size_t at = std::string::npos;
  // Searches backwards, so the last signature in the file wins. With a tail of 100 bytes, i runs
  // from 78 down to 0: 78 is the last place where 22 bytes still fit, and testing before the
  // decrement keeps the unsigned index from wrapping.
  for (std::size_t i = tail - kEocd + 1; i-- > 0;) {
    if (t.compare(i, 4, "PK\x05\x06") == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return {};
  const auto* e = reinterpret_cast<const unsigned char*>(t.data() + at);
  std::uint64_t count = le(e + 10, 2), cd_size = le(e + 12, 4), cd_offset = le(e + 16, 4);
  const std::uint64_t eocd_pos = file_size - tail + at;
  // A field at its maximum means the real value is in the ZIP64 end record. A 20-byte locator
  // directly before the ordinary end record gives that record's offset at its byte 8.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    std::string loc, z64;
    if (eocd_pos < 20 || !read(eocd_pos - 20, 20, loc) || loc.compare(0, 4, "PK\x06\x07") != 0) return {};
    const std::uint64_t z64_at = le64(reinterpret_cast<const unsigned char*>(loc.data()) + 8);
    if (!read(z64_at, 56, z64) || z64.compare(0, 4, "PK\x06\x06") != 0) return {};
    const auto* z = reinterpret_cast<const unsigned char*>(z64.data());
    count = le64(z + 32);
    cd_size = le64(z + 40);
    cd_offset = le64(z + 48);
  }
  // These figures come from the file, so they are bounded before they size a read or a reserve. A
  // directory record takes at least 46 bytes: a cd_size of 460 lets a count of up to 11 through,
  // and the walk below settles the exact fit.
  if (cd_size > file_size || count > cd_size / 46 + 1) return {};
  std::string cd;
  // The stated offset is tried first. Readable bytes that do not begin with a directory record
  // count as a miss too, and the directory is then looked for directly before the end record.
  if (!read(cd_offset, static_cast<std::size_t>(cd_size), cd) || (count > 0 && cd.compare(0, 4, "PK\x01\x02") != 0)) {
    // A prefix before the archive (a self-extracting stub) shifts every offset.
    if (eocd_pos < cd_size || !read(eocd_pos - cd_size, static_cast<std::size_t>(cd_size), cd)) return {};
  }
  std::vector<bool> out;
  out.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // A record that does not fit or lacks its signature discards the whole list, because flags
    // after a wrong step would belong to other indexes.
    if (pos + 46 > cd.size() || cd.compare(pos, 4, "PK\x01\x02") != 0) return {};
    const auto* h = reinterpret_cast<const unsigned char*>(cd.data() + pos);
    const std::size_t name = le(h + 28, 2), extra = le(h + 30, 2), comment = le(h + 32, 2);
    if (pos + 46 + name > cd.size()) return {};
    out.push_back(std::memchr(cd.data() + pos + 46, '\0', name) != nullptr);
    pos += 46 + name + extra + comment;
  }
  return out;
}

// Unpacks a raw Zstandard or xz stream read from `f` into `fd`; answers the bytes written and their
// CRC-32.
struct Unpacked {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

using Sink = std::function<Status(const char*, std::size_t)>;

// Decodes what zip_fread delivers from `f`, which must be opened with ZIP_FL_COMPRESSED. The
// caller keeps `f` and closes it on success and failure alike, and compares the returned size and
// CRC with the directory. Each decoded piece goes to `sink` at once, so bytes may already have
// been delivered when an error is returned.
Result<Unpacked> decode_stream(zip_file_t* f, std::uint16_t method, const Sink& sink, std::size_t buffer) {
  std::vector<char> in(buffer), out(std::max<std::size_t>(buffer, 64 * 1024));
  Unpacked u;
  u.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  auto emit = [&](const char* p, std::size_t n) -> Status {
    u.size += n;
    u.crc = static_cast<std::uint32_t>(crc32(u.crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
    return sink(p, n);
  };
  const std::string bad = code_text(ZIP_ER_COMPRESSED_DATA);
  if (method == kZstd) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) return fail_text(code_text(ZIP_ER_MEMORY));
    std::size_t last = 1;  // non-zero: a frame is unfinished (an empty stream has none finished)
    for (;;) {
      zip_int64_t n = zip_fread(f, in.data(), in.size());
      if (n < 0) return fail_text(zip_file_strerror(f));
      if (n == 0) break;
      ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
      // A full output buffer may leave decoded bytes inside the decoder: call again until it is not.
      bool full = false;
      do {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const std::size_t consumed = ib.pos;
        const std::size_t r = ZSTD_decompressStream(dctx.get(), &ob, &ib);
        if (ZSTD_isError(r)) return fail_text(bad);
        // A call that moved nothing (a frame already finished) says nothing about the stream's end.
        if (ob.pos > 0 || ib.pos > consumed) last = r;
        if (auto s = emit(out.data(), ob.pos); !s) return std::unexpected(s.error());
        full = ob.pos == ob.size;
      } while (ib.pos < ib.size || full);
    }
    // ZSTD_decompressStream returns 0 only when a frame is complete and flushed, so any other
    // value here means that the input ended inside a frame or held none.
    if (last != 0) return fail_text(bad);
    return u;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  // UINT64_MAX sets no memory limit. LZMA_CONCATENATED accepts several xz streams in a row, and
  // the decoder then reports LZMA_STREAM_END only after LZMA_FINISH has told it that no more input
  // follows; `eof` below serves that.
  if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return fail_text(code_text(ZIP_ER_MEMORY));
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&strm, &lzma_end);
  bool eof = false;
  for (;;) {
    if (strm.avail_in == 0 && !eof) {
      zip_int64_t n = zip_fread(f, in.data(), in.size());
      if (n < 0) return fail_text(zip_file_strerror(f));
      eof = n == 0;
      strm.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      strm.avail_in = static_cast<std::size_t>(n);
    }
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret rc = lzma_code(&strm, eof ? LZMA_FINISH : LZMA_RUN);
    // Output is passed on before rc is examined, since the call that ends the stream may also have
    // produced its last bytes. Input cut short ends in an rc other than LZMA_OK, once the decoder
    // can make no more progress.
    if (auto s = emit(out.data(), out.size() - strm.avail_out); !s) return std::unexpected(s.error());
    if (rc == LZMA_STREAM_END) return u;
    if (rc != LZMA_OK) return fail_text(bad);
  }
}

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

}  // namespace

std::expected<Archive, OpenError> Archive::open_file(const fs::path& path) {
  int code = 0;
  struct ::zip* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) return std::unexpected(OpenError{kind_of(code), code_text(code)});
  Archive a(z);
  // A second descriptor reads the raw directory beside libzip's own. If it cannot be opened, the
  // archive is still returned, with nul_names_ empty.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) {
    a.nul_names_ = scan_nul_names(static_cast<std::uint64_t>(st.st_size), [&](std::uint64_t at, std::size_t n, std::string& out) {
      out.assign(n, '\0');
      std::size_t got = 0;
      // pread may return fewer bytes than asked, so it is repeated until `n` are there. An
      // interrupted call is retried; end of file or another error fails the read.
      while (got < n) {
        ssize_t r = ::pread(fd.get(), out.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    });
  }
  return a;
}

std::expected<Archive, OpenError> Archive::open_bytes(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    OpenError e{OpenFailure::open, zip_error_strerror(&err)};
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  struct ::zip* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // On success the archive owns `src`; on failure it is still ours and must be freed here. The
  // error text is copied before zip_error_fini releases it.
  if (!z) {
    OpenError e{kind_of(zip_error_code_zip(&err)), zip_error_strerror(&err)};
    zip_error_fini(&err);
    zip_source_free(src);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  Archive a(z);
  a.nul_names_ = scan_nul_names(bytes.size(), [&](std::uint64_t at, std::size_t n, std::string& out) {
    // Compares by subtraction because at + n could overflow. With 100 bytes, at 90 and n 20, 20 >
    // 10 refuses the read.
    if (at > bytes.size() || n > bytes.size() - at) return false;
    out.assign(bytes.substr(static_cast<std::size_t>(at), n));
    return true;
  });
  return a;
}

void Discard::operator()(struct ::zip* z) const noexcept {
  if (z) zip_discard(z);
}

std::uint64_t Archive::size() const {
  zip_int64_t n = zip_get_num_entries(z_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<Entry> Archive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_.get(), index, 0, &st) != 0) return fail_text(zip_strerror(z_.get()));
  Entry e;
  e.index = index;
  // libzip marks in `valid` which fields it filled; a field without its bit leaves the Entry
  // default in place.
  if ((st.valid & ZIP_STAT_NAME) && st.name) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  e.is_dir = !e.name.empty() && e.name.back() == '/';
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  e.name_has_nul = index < nul_names_.size() && nul_names_[index];
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z_.get(), index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Unix archives keep st_mode in the upper 16 bits. 0100755 there gives mode 0755 and no link;
    // 0120777 has the link type 0120000 and sets is_link. The mask 07777 keeps the set-id and
    // sticky bits along with the permissions.
    e.unix_mode = (attr >> 16) & 07777;
    e.is_link = ((attr >> 16) & 0170000) == 0120000;
  }
  return e;
}

Status Archive::copy_to(std::uint64_t index, int fd, std::size_t buffer) const {
  return copy_into(index, [fd](const char* p, std::size_t n) { return write_all(fd, p, n); }, buffer);
}

Result<std::string> Archive::read(std::uint64_t index, std::uint64_t max_size) const {
  std::string out;
  auto st = copy_into(
      index,
      [&](const char* p, std::size_t n) -> Status {
        // `out` never grows past max_size, so the difference cannot wrap. With a limit of 10 and 8
        // bytes held, a piece of 3 exceeds the remaining 2 and ends the copy before it is
        // appended.
        if (n > max_size - out.size()) return fail("the entry is larger than {} bytes", max_size);
        out.append(p, n);
        return {};
      },
      8 * 1024);
  if (!st) return std::unexpected(st.error());
  return out;
}

Status Archive::copy_into(std::uint64_t index, const std::function<Status(const char*, std::size_t)>& sink,
                          std::size_t buffer) const {
  if (buffer == 0) buffer = 8 * 1024;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_.get(), index, 0, &st) != 0) return fail_text(zip_strerror(z_.get()));
  // decode_stream steps in only for unencrypted Zstandard or xz entries that this libzip cannot
  // unpack. ZIP_FL_COMPRESSED then makes zip_fread hand out the stored bytes, so the entry's CRC
  // has to be compared here.
  const bool own_codec = (st.valid & ZIP_STAT_COMP_METHOD) && (st.comp_method == kZstd || st.comp_method == kXz) &&
                         !zip_compression_method_supported(st.comp_method, 0) &&
                         (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
  zip_file_t* f = zip_fopen_index(z_.get(), index, own_codec ? ZIP_FL_COMPRESSED : 0);
  if (!f) return fail_text(zip_strerror(z_.get()));
  // An entry that would give more than the directory says is stopped there, not read on: a few
  // bytes of Deflate can stand for gigabytes.
  const bool sized = st.valid & ZIP_STAT_SIZE;
  std::uint64_t given = 0;
  const Sink bounded = [&](const char* p, std::size_t n) -> Status {
    // `given` stays at or below st.size, so the subtraction cannot wrap: with a size of 100 and 90
    // given, a piece of 11 is refused before it reaches the sink.
    if (sized && n > st.size - given) return fail_text(code_text(ZIP_ER_CRC));
    given += n;
    return sink(p, n);
  };
  std::uint64_t total = 0;
  if (own_codec) {
    auto u = decode_stream(f, st.comp_method, bounded, buffer);
    zip_fclose(f);
    if (!u) return std::unexpected(u.error());
    if ((st.valid & ZIP_STAT_CRC) && u->crc != st.crc) return fail_text(code_text(ZIP_ER_CRC));
    total = u->size;
  } else {
    std::vector<char> buf(buffer);
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n < 0) {
        // The text belongs to `f`, so it is copied before the close.
        std::string why = zip_file_strerror(f);
        zip_fclose(f);
        return fail_text(std::move(why));
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (auto s = bounded(buf.data(), static_cast<std::size_t>(n)); !s) {
        zip_fclose(f);
        return s;
      }
    }
    // A checksum mismatch shows only when the entry is closed.
    if (int rc = zip_fclose(f); rc != 0) return fail_text(code_text(rc));
  }
  // What came out is as long as the directory says, whichever decoder ran: libzip's does not
  // always take a stream that ends early (LZMA cut short) for an error, and the checksum of what
  // did come out may still match.
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size) return fail_text(code_text(ZIP_ER_CRC));
  return {};
}

std::optional<std::uint64_t> Archive::find(std::string_view name) const {
  zip_int64_t i = zip_name_locate(z_.get(), std::string(name).c_str(), 0);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// Dropped components are skipped, not resolved: "a/../b" becomes "a/b", and "C:\..\x//y/" becomes
// "x/y". Different names can therefore give the same path. A drive is recognised only as the first
// component. The loop runs once even for an empty name, whose single empty component adds nothing.
fs::path safe_relative_path(std::string_view name) {
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  fs::path out;
  std::size_t i = 0;
  bool first = true;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    bool drive = first && is_drive(c);
    if (!c.empty() && c != "." && c != ".." && !drive) out /= std::string(c);
    first = false;
    i = j + 1;
  }
  return out;
}

std::string_view last_component(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string code_text(int code) {
  zip_error_t e;
  // A temporary error object carries the code to libzip's text function; the text is copied out
  // before zip_error_fini frees it.
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace orbitane::zip
