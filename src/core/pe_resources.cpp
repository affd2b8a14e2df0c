/*
 * Reads the resources of a PE image and extracts the file version and the largest icon from them.
 * Resources keeps the whole image in memory; Reader walks the headers, the section table and the
 * three-level resource tree once, and records each leaf as an offset and a size. bytes later turns
 * such a record into a view of the image. file_version and largest_icon_image build on of_type and
 * bytes, and decode the blocks they get through the same checked reads.
 */
#include "core/pe_resources.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/utf8.hpp"

namespace orbitane::pe {
namespace fs = std::filesystem;
namespace {

// Larger files are not read: no image we look at comes near it.
constexpr std::uint64_t kMaxImage = 512ull << 20;
// A resource tree has three levels (type, name, language); more entries than this is no real tree.
constexpr std::size_t kMaxResources = 1 << 16;
// The first word of VS_FIXEDFILEINFO; fixed_file_version refuses a block without it.
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;

// Bounds-checked little-endian reads over the image.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  // Compares n with what remains instead of adding off and n, so huge values from a damaged file
  // cannot wrap round. The first test keeps the subtraction from going below zero.
  bool has(std::uint64_t off, std::uint64_t n) const { return off <= b_.size() && n <= b_.size() - off; }
  // The reads do not check bounds themselves: call has for the range first. Bytes 4D 5A read as
  // 0x5A4D.
  std::uint16_t u16(std::uint64_t off) const {
    return static_cast<std::uint16_t>(byte(off) | byte(off + 1) << 8);
  }
  std::uint32_t u32(std::uint64_t off) const {
    return static_cast<std::uint32_t>(u16(off)) | static_cast<std::uint32_t>(u16(off + 2)) << 16;
  }
  std::size_t size() const { return b_.size(); }

 private:
  unsigned byte(std::uint64_t off) const { return static_cast<unsigned char>(b_[off]); }
  std::string_view b_;
};

// One row of the section table: where a range of memory addresses (RVAs) lies in the file.
struct Section {
  std::uint32_t rva = 0, virtual_size = 0, raw_offset = 0, raw_size = 0;
};

// Walks one image and appends to the caller's vector. On failure, entries already appended stay
// there; parse then drops the whole object.
class Reader {
 public:
  Reader(std::string_view image, std::vector<Resource>& out) : img_(image), out_(out) {}

  Status read() {
    // The 64 bytes also cover the header offset read at 0x3C, which takes the last four of them.
    if (!img_.has(0, 64) || img_.u16(0) != 0x5A4D) return fail_text("not a PE image: no MZ header");
    std::uint32_t pe = img_.u32(0x3C);
    // 24 bytes are the 4-byte signature and the 20-byte file header, which hold the section count
    // and optional header size read next.
    if (!img_.has(pe, 24) || img_.u32(pe) != 0x00004550) return fail_text("not a PE image: no PE signature");
    std::uint16_t nsections = img_.u16(pe + 6);
    std::uint16_t opt_size = img_.u16(pe + 20);
    std::uint64_t opt = pe + 24;
    if (!img_.has(opt, opt_size) || opt_size < 2) return fail_text("PE optional header is cut off");
    std::uint16_t magic = img_.u16(opt);
    std::uint64_t dirs_at;
    std::uint64_t count_at;
    // PE32 and PE32+ differ in the width of some fields, so the directory count and the
    // directories lie 16 bytes further on in PE32+.
    if (magic == 0x10b) {
      count_at = opt + 92;
      dirs_at = opt + 96;
    } else if (magic == 0x20b) {
      count_at = opt + 108;
      dirs_at = opt + 112;
    } else {
      return fail_text("PE optional header has an unknown magic");
    }
    std::uint64_t sections_at = opt + opt_size;
    if (!img_.has(sections_at, std::uint64_t{nsections} * 40)) return fail_text("PE section table is cut off");
    for (std::uint16_t i = 0; i < nsections; ++i) {
      std::uint64_t s = sections_at + std::uint64_t{i} * 40;
      // The file stores the virtual size before the address and the raw size before the raw
      // offset; the reads are reordered to match Section's fields.
      sections_.push_back({img_.u32(s + 12), img_.u32(s + 8), img_.u32(s + 20), img_.u32(s + 16)});
    }
    // Data directory 2 is the resource table.
    if (count_at + 4 > opt + opt_size || img_.u32(count_at) < 3 || dirs_at + 24 > opt + opt_size) return {};
    std::uint32_t rva = img_.u32(dirs_at + 16);
    std::uint32_t size = img_.u32(dirs_at + 20);
    // An image without resources is no error: the list just stays empty.
    if (rva == 0 || size == 0) return {};
    // Only the root directory's 16-byte header is checked here; directory checks its entries and
    // everything below.
    auto base = file_offset(rva, 16);
    if (!base) return fail_text("PE resource table lies outside the file");
    base_ = *base;
    return directory(0, 0, {}, {});
  }

 private:
  // The file offset of `n` bytes at an RVA, when they lie inside one section's raw data.
  std::optional<std::uint64_t> file_offset(std::uint32_t rva, std::uint64_t n) const {
    // With a section at RVA 0x1000 and raw offset 0x400, RVA 0x1010 maps to 0x410. The span takes
    // the larger size, so an address in the part of a section that has no raw data still finds its
    // section and is then refused by the raw size test.
    for (const Section& s : sections_) {
      std::uint64_t span = std::max(s.virtual_size, s.raw_size);
      // The first comparison must come first: the unsigned subtraction would wrap for an address
      // below the section.
      if (rva < s.rva || rva - s.rva >= span) continue;
      std::uint64_t inside = rva - s.rva;
      if (inside + n > s.raw_size) return std::nullopt;
      std::uint64_t off = std::uint64_t{s.raw_offset} + inside;
      if (!img_.has(off, n)) return std::nullopt;
      return off;
    }
    return std::nullopt;
  }

  // The name is a count of UTF-16 units followed by the units, without a terminator. rel counts
  // from the start of the resource table, not from the file.
  Result<std::string> utf16_name(std::uint32_t rel) const {
    std::uint64_t at = base_ + rel;
    if (!img_.has(at, 2)) return fail_text("PE resource name lies outside the file");
    std::uint16_t len = img_.u16(at);
    if (!img_.has(at + 2, std::uint64_t{len} * 2)) return fail_text("PE resource name lies outside the file");
    std::string out;
    for (std::uint16_t i = 0; i < len; ++i) {
      char32_t c = img_.u16(at + 2 + i * 2u);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len) {
        char32_t lo = img_.u16(at + 2 + (i + 1) * 2u);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i skips
          // the low half.
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
      // What is still a surrogate here had no partner and has no valid UTF-8 form.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      utf8::append(out, c);
    }
    return out;
  }

  // Levels 0, 1 and 2 hold types, names and languages. type and name carry the ids chosen on the
  // way down, so a leaf can be recorded with its full key.
  Status directory(std::uint32_t rel, int level, ResourceId type, ResourceId name) {
    std::uint64_t at = base_ + rel;
    if (!img_.has(at, 16)) return fail_text("PE resource directory lies outside the file");
    // Entries with string names and entries with numbers are counted separately but lie in one
    // array.
    std::uint32_t n = std::uint32_t{img_.u16(at + 12)} + img_.u16(at + 14);
    if (!img_.has(at + 16, std::uint64_t{n} * 8)) return fail_text("PE resource directory lies outside the file");
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t e = at + 16 + std::uint64_t{i} * 8;
      std::uint32_t id_word = img_.u32(e);
      std::uint32_t target = img_.u32(e + 4);
      ResourceId id;
      // The high bit tells a string name's offset from a number; in the target word it tells a
      // sub-directory from a leaf.
      if (id_word & 0x80000000u) {
        auto s = utf16_name(id_word & 0x7FFFFFFFu);
        if (!s) return std::unexpected(s.error());
        id.name = std::move(*s);
      } else {
        id.number = static_cast<std::uint16_t>(id_word & 0xFFFF);
      }
      bool is_dir = (target & 0x80000000u) != 0;
      std::uint32_t off = target & 0x7FFFFFFFu;
      if (level < 2) {
        // Only a sub-directory belongs here; a leaf this high up is skipped. Each level is entered
        // from the one above only, so a cycle ends at the third level.
        if (!is_dir) continue;
        Status r = level == 0 ? directory(off, 1, id, {}) : directory(off, 2, type, id);
        if (!r) return r;
        continue;
      }
      if (is_dir) continue;
      if (!img_.has(base_ + off, 16)) return fail_text("PE resource entry lies outside the file");
      // Unlike the offsets in the tree, the data's address is an RVA and has to go through the
      // section table.
      std::uint32_t data_rva = img_.u32(base_ + off);
      std::uint32_t data_size = img_.u32(base_ + off + 4);
      auto data_at = file_offset(data_rva, data_size);
      if (!data_at) return fail_text("PE resource data lies outside the file");
      if (out_.size() >= kMaxResources) return fail_text("PE resource tree is too large");
      // A language given as a string has no number and is recorded as 0.
      out_.push_back({type, name, id.number.value_or(0), *data_at, data_size});
    }
    return {};
  }

  Bytes img_;
  std::vector<Resource>& out_;
  std::vector<Section> sections_;
  std::uint64_t base_ = 0;
};

}  // namespace

Result<Resources> Resources::from_bytes(std::string_view image) { return parse(std::string(image)); }

// The image is moved into its place before Reader takes a view of it. The items hold offsets
// rather than pointers, so they stay right when the result is moved out.
Result<Resources> Resources::parse(std::string image) {
  Resources r;
  r.image_ = std::move(image);
  Reader reader(r.image_, r.items_);
  if (auto st = reader.read(); !st) return std::unexpected(st.error());
  return r;
}

Result<Resources> Resources::from_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(std::strerror(errno));
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(in.tellg());
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxImage) return fail_text("file too large for a PE image");
  in.seekg(0);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return fail_text("cannot read the file");
  return parse(std::move(bytes));
}

// The pointers lead into items_ and must not outlive this object. A type named by a string has no
// number and so never matches.
std::vector<const Resource*> Resources::of_type(std::uint16_t type) const {
  std::vector<const Resource*> out;
  for (const Resource& r : items_) {
    if (r.type.number == type) out.push_back(&r);
  }
  return out;
}

// A view into image_, valid only while this object keeps it. The range was checked against the
// image when the entry was recorded.
std::string_view Resources::bytes(const Resource& r) const {
  return std::string_view(image_).substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.size));
}

std::string FileVersion::text() const { return fmt::format("{}.{}.{}.{}", major, minor, build, revision); }

std::optional<FileVersion> fixed_file_version(std::string_view block) {
  Bytes b(block);
  // VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO" in UTF-16 with its NUL,
  // padding to a 32-bit boundary, then VS_FIXEDFILEINFO.
  constexpr std::u16string_view key = u"VS_VERSION_INFO";
  if (!b.has(0, 6)) return std::nullopt;
  std::uint16_t value_length = b.u16(2);
  std::uint64_t at = 6;
  for (char16_t c : key) {
    if (!b.has(at, 2) || b.u16(at) != c) return std::nullopt;
    at += 2;
  }
  if (!b.has(at, 2) || b.u16(at) != 0) return std::nullopt;
  at += 2;
  // The 6-byte header, 15 key characters and the NUL end at 6 + 30 + 2 = 38, which rounds up to
  // 40. The padding counts from the start of the block.
  at = (at + 3) & ~std::uint64_t{3};
  if (value_length < 52 || !b.has(at, 52)) return std::nullopt;
  if (b.u32(at) != kFixedInfoSignature) return std::nullopt;
  // Each word packs two numbers, the high half first: 0x00020003 is major 2, minor 3.
  std::uint32_t ms = b.u32(at + 8);
  std::uint32_t ls = b.u32(at + 12);
  return FileVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                     static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
}

std::optional<FileVersion> file_version(const fs::path& path) {
  auto res = Resources::from_file(path);
  if (!res) return std::nullopt;
  for (const Resource* r : res->of_type(kRtVersion)) {
    if (auto v = fixed_file_version(res->bytes(*r))) return v;
    return std::nullopt;  // the system reads the first version resource only
  }
  return std::nullopt;
}

std::optional<std::string> largest_icon_image(const Resources& resources) {
  auto groups = resources.of_type(kRtGroupIcon);
  if (groups.empty()) return std::nullopt;
  // GRPICONDIR: reserved, type 1, count; then 14-byte entries ending in the RT_ICON id.
  const Bytes g(resources.bytes(*groups.front()));
  if (!g.has(0, 6) || g.u16(2) != 1) return std::nullopt;
  const std::uint16_t count = g.u16(4);
  const Resource* best = nullptr;
  std::uint64_t best_key = 0;
  std::string best_entry;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = 6 + std::uint64_t{i} * 14;
    // A group cut short still offers the entries read before the cut.
    if (!g.has(at, 14)) break;
    const std::string_view raw = resources.bytes(*groups.front()).substr(static_cast<std::size_t>(at), 14);
    // A size byte of 0 means 256, which does not fit in a byte.
    const unsigned w = static_cast<unsigned char>(raw[0]) ? static_cast<unsigned char>(raw[0]) : 256;
    const unsigned h = static_cast<unsigned char>(raw[1]) ? static_cast<unsigned char>(raw[1]) : 256;
    const std::uint16_t bits = g.u16(at + 6), id = g.u16(at + 12);
    // Area decides and bit depth breaks ties: 32x32 at 32 bits gives 1024 << 16 | 32, above the
    // same size at 8 bits. Of equal keys the first is kept, as the test below is strict.
    const std::uint64_t key = (std::uint64_t{w} * h) << 16 | bits;
    // An entry counts only if an icon with its id exists. The temporary vector goes away, but best
    // points into the resources' own list and stays valid.
    for (const Resource* icon : resources.of_type(kRtIcon)) {
      if (icon->name.number == id && key > best_key) {
        best = icon;
        best_key = key;
        best_entry.assign(raw.substr(0, 12));
      }
    }
  }
  if (!best) return std::nullopt;
  // ICONDIR, one ICONDIRENTRY (the group entry with the data's offset in place of the id), data.
  auto le16 = [](std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  auto le32 = [&](std::string& out, std::uint32_t v) {
    le16(out, static_cast<std::uint16_t>(v & 0xffff));
    le16(out, static_cast<std::uint16_t>(v >> 16));
  };
  const std::string_view data = resources.bytes(*best);
  // PNG data is a complete image file by itself, so it is returned without an icon header.
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return std::string(data);
  std::string ico;
  le16(ico, 0);
  le16(ico, 1);
  le16(ico, 1);
  ico += best_entry.substr(0, 8);                       // size, colours, planes, bit count
  le32(ico, static_cast<std::uint32_t>(data.size()));  // the data's own size
  // The data starts at 22, right after the 6-byte header and the single 16-byte entry.
  le32(ico, 6 + 16);
  ico += data;
  return ico;
}

}  // namespace orbitane::pe
