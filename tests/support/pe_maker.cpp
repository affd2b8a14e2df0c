/*
 * Builds PE images byte by byte in a string, at fixed offsets and in little-endian order. make_pe
 * writes the headers into the first 0x200 bytes and appends the section that resource_section lays
 * out in two passes: first the place of each directory, then the contents that point to those
 * places. A version block is made separately and goes in as ordinary resource data.
 */
#include "support/pe_maker.hpp"

#include <map>

namespace orbitane::test {
namespace {

// Writes the low byte first and grows the string with zeros when the field lies past its end, so
// fields can be written in any order.
void put16(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// The section's address once loaded, which differs from its place in the file: data entries need
// the former, the section header both.
constexpr std::uint32_t kSectionRva = 0x1000;
constexpr std::uint32_t kSectionFile = 0x200;

// The resource section: three directory levels, then the data entries, then the data.
std::string resource_section(const std::vector<PeResourceSpec>& rs) {
  // The maps keep ids ascending, as the format wants them, and a repeated type, name and language
  // keeps the last spec. The pointers refer into rs.
  std::map<std::uint16_t, std::map<std::uint16_t, std::map<std::uint16_t, const PeResourceSpec*>>> tree;
  for (const auto& r : rs) tree[r.type][r.name][r.language] = &r;
  std::string s;
  auto dir = [&](std::size_t at, std::size_t n) {
    put16(s, at + 14, static_cast<std::uint32_t>(n));  // id entries; no named ones
    return at + 16;
  };
  // Layout pass: directories first, each right after the other.
  std::size_t next = 0;
  std::size_t root = next;
  next += 16 + tree.size() * 8;
  std::map<std::uint16_t, std::size_t> type_at;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> name_at;
  // All type directories come before all name directories. With one resource the root is at 0, its
  // type directory at 24, its name directory at 48, the data entry at 72 and the data at 88.
  for (auto& [t, names] : tree) {
    type_at[t] = next;
    next += 16 + names.size() * 8;
  }
  for (auto& [t, names] : tree) {
    for (auto& [n, langs] : names) {
      name_at[{t, n}] = next;
      next += 16 + langs.size() * 8;
    }
  }
  std::size_t entries_at = next;
  next += rs.size() * 16;
  std::size_t data_at = next;
  s.resize(data_at, '\0');

  std::size_t e = dir(root, tree.size());
  std::size_t leaf = entries_at;
  std::size_t data = data_at;
  for (auto& [t, names] : tree) {
    put32(s, e, t);
    // The high bit marks an offset to a further directory; the language level leaves it clear
    // because it points to a data entry.
    put32(s, e + 4, 0x80000000u | static_cast<std::uint32_t>(type_at[t]));
    e += 8;
    std::size_t ne = dir(type_at[t], names.size());
    for (auto& [n, langs] : names) {
      put32(s, ne, n);
      put32(s, ne + 4, 0x80000000u | static_cast<std::uint32_t>(name_at[{t, n}]));
      ne += 8;
      std::size_t le = dir(name_at[{t, n}], langs.size());
      for (auto& [l, r] : langs) {
        put32(s, le, l);
        put32(s, le + 4, static_cast<std::uint32_t>(leaf));
        le += 8;
        // Directory offsets count from the section's start, but this field is an image address:
        // data at 88 gives 0x1058.
        put32(s, leaf, kSectionRva + static_cast<std::uint32_t>(data));
        put32(s, leaf + 4, static_cast<std::uint32_t>(r->data.size()));
        leaf += 16;
        s.resize(data, '\0');
        s += r->data;
        // The next data starts on a multiple of 8: 92 bytes at 88 end at 180, so it starts at 184.
        data = (s.size() + 7) & ~std::size_t{7};
      }
    }
  }
  // Rounds up to whole 512-byte file blocks, so 180 bytes become 512.
  s.resize((s.size() + 0x1FF) & ~std::size_t{0x1FF}, '\0');
  return s;
}

}  // namespace

std::string make_pe(const std::vector<PeResourceSpec>& resources) {
  std::string img(kSectionFile, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  const std::size_t pe = 0x40;
  put32(img, 0x3C, pe);
  // The explicit length keeps the two zero bytes, which would otherwise end the literal.
  img.replace(pe, 4, std::string("PE\0\0", 4));
  const std::size_t coff = pe + 4;
  put16(img, coff, 0x8664);  // x86-64
  put16(img, coff + 2, resources.empty() ? 0 : 1);
  put16(img, coff + 16, 240);  // optional header size of PE32+
  put16(img, coff + 18, 0x2022);
  const std::size_t opt = coff + 20;
  put16(img, opt, 0x20b);
  put32(img, opt + 108, 16);  // data directories
  std::string section;
  if (!resources.empty()) {
    section = resource_section(resources);
    // Data directory 2 is the resource table; without resources it stays zero.
    put32(img, opt + 112 + 2 * 8, kSectionRva);
    put32(img, opt + 112 + 2 * 8 + 4, static_cast<std::uint32_t>(section.size()));
    const std::size_t sh = opt + 240;
    img.replace(sh, 6, ".rsrc\0", 6);
    put32(img, sh + 8, static_cast<std::uint32_t>(section.size()));
    put32(img, sh + 12, kSectionRva);
    put32(img, sh + 16, static_cast<std::uint32_t>(section.size()));
    put32(img, sh + 20, kSectionFile);
  }
  return img + section;
}

std::string version_resource(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  std::string v;
  const std::u16string key = u"VS_VERSION_INFO";
  put16(v, 2, 52);
  put16(v, 4, 0);
  std::size_t at = 6;
  for (char16_t ch : key) {
    put16(v, at, ch);
    at += 2;
  }
  put16(v, at, 0);
  // Skips the terminator and aligns to 4: the key ends at 36, so the fixed part starts at 40.
  at = (at + 2 + 3) & ~std::size_t{3};
  put32(v, at, 0xFEEF04BD);
  put32(v, at + 4, 0x00010000);
  // Two numbers share a word, so 1.2 becomes 0x00010002. The product version below gets the same
  // values.
  put32(v, at + 8, std::uint32_t{a} << 16 | b);
  put32(v, at + 12, std::uint32_t{c} << 16 | d);
  put32(v, at + 16, std::uint32_t{a} << 16 | b);
  put32(v, at + 20, std::uint32_t{c} << 16 | d);
  // Stretches the fixed part to the 52 bytes declared above.
  put32(v, at + 48, 0);
  // The total length comes last, when the size is final: 92.
  put16(v, 0, static_cast<std::uint32_t>(v.size()));
  return v;
}

std::string make_versioned_pe(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  return make_pe({{16, 1, 0x409, version_resource(a, b, c, d)}});
}

}  // namespace orbitane::test
