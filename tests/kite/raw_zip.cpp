/*
 * Builds a ZIP archive in memory from a list of entries. make_raw_zip puts each entry's local
 * header and data into one string and its central directory record into another, then joins the
 * two and adds the end record. The offsets in those records are positions in the first string, so
 * it has to stay at the front. Content passes through compress unless an entry brings its own
 * packed bytes; stated sizes and a wrong CRC go into both headers alike, so that the two agree.
 * Unknown methods and bzip2, Zstandard or xz failures throw.
 */
#include "raw_zip.hpp"

#include <stdexcept>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace orbitane::kite::test {
namespace {

// ZIP numbers are stored low byte first: 0x5821 becomes 21 58. Higher bits of v are dropped.
void u16(std::string& b, std::uint32_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
void u32(std::string& b, std::uint32_t v) {
  u16(b, v & 0xFFFF);
  u16(b, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  // Zeroed allocator fields make zlib use its own memory functions.
  z_stream z{};
  // The negative window size gives bare Deflate data without zlib's header and checksum, the form
  // that ZIP entries hold.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the initialised stream, and room for the worst case lets one Z_FINISH
  // call complete.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string compress(std::uint16_t method, const std::string& data) {
  switch (method) {
    case 0: return data;
    case 8: return raw_deflate(data);
    case 12: {
      // The worst case for bzip2 is one percent plus 600 bytes: 5000 bytes get 5650. The call then
      // replaces size with the length written.
      unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
      std::string out(size, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 failed");
      }
      out.resize(size);
      return out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      // One return value carries either a length or an error code, so it is tested before it is
      // used as a length.
      if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
      out.resize(n);
      return out;
    }
    case 95: {
      std::string out(lzma_stream_buffer_bound(data.size()), '\0');
      // The encoder writes from this position and advances it, so it must start at 0 and ends as
      // the length.
      std::size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                  data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
        throw std::runtime_error("xz failed");
      }
      out.resize(pos);
      return out;
    }
  }
  throw std::runtime_error("unknown method");
}

std::string make_raw_zip(const std::vector<RawEntry>& entries) {
  std::string body, central;
  for (const auto& e : entries) {
    const std::string packed = e.packed ? *e.packed : compress(e.method, e.data);
    const std::uint32_t size = e.stated_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                         static_cast<uInt>(e.data.size())));
    if (e.corrupt_crc) crc ^= 0xFFFFFFFFu;
    // Taken before the local header is appended, so it points at the header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    // The format version needed to unpack, times ten: 6.3, 4.6 or 2.0.
    const std::uint16_t version = e.method == 93 || e.method == 95 || e.method == 14 ? 63 : e.method == 12 ? 46 : 20;
    // Local file header.
    u32(body, 0x04034b50);
    u16(body, version);
    u16(body, 0x0800);  // UTF-8 names
    u16(body, e.method);
    u16(body, 0);       // time
    u16(body, 0x5821);  // date: 2024-01-01
    u32(body, crc);
    u32(body, static_cast<std::uint32_t>(packed.size()));
    u32(body, size);
    u16(body, static_cast<std::uint32_t>(e.name.size()));
    u16(body, 0);
    body += e.name;
    body += packed;
    // Central directory header.
    u32(central, 0x02014b50);
    // The system goes into the high byte: Unix with bzip2 gives 0x032E.
    u16(central, static_cast<std::uint32_t>(e.opsys) << 8 | version);
    u16(central, version);
    u16(central, 0x0800);
    u16(central, e.method);
    u16(central, 0);
    u16(central, 0x5821);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(packed.size()));
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, e.attributes);
    u32(central, offset);
    central += e.name;
  }
  std::string out = body + central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  // The central directory starts where the entries end, so its offset is the length of body.
  u32(out, static_cast<std::uint32_t>(body.size()));
  u16(out, 0);
  return out;
}

}  // namespace orbitane::kite::test
