/*
 * Reads Windows shortcuts into a ShellLink and builds the bytes of new ones. read_file loads a
 * regular file and hands it to parse, which moves one position through header, item-id list,
 * LinkInfo and strings, each size telling where the next part begins; target_path then picks a
 * path from the result. serialize goes the other way and gathers the strings before the header,
 * whose flags depend on them. Reader's number accessors do not check bounds, so their callers must
 * establish the range first.
 */
#include "core/shell_link.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace orbitane::shell_link {
namespace fs = std::filesystem;
namespace {

// Bounds the memory one file can take; parse sees only this much of a longer file.
constexpr std::size_t kMaxFileSize = 1 << 20;

// A bounds-checked little-endian reader over one structure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : b_(bytes) {}
  // Compares by subtraction because at + n could wrap round for a huge offset and pass. The first
  // test keeps the subtraction from going below zero. With 10 bytes, at 8 and n 2 fit, but at 9
  // and n 2 do not, as only 1 byte is left.
  bool has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(byte(at)) | static_cast<std::uint32_t>(byte(at + 1)) << 8 |
           static_cast<std::uint32_t>(byte(at + 2)) << 16 | static_cast<std::uint32_t>(byte(at + 3)) << 24;
  }
  // A NUL-terminated 8-bit text starting at `at`; none when no NUL ends it inside the structure.
  std::optional<std::string> ansi_z(std::size_t at) const {
    if (at >= b_.size()) return std::nullopt;
    auto end = b_.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return utf8::lossy(b_.substr(at, end - at));
  }
  // A NUL-terminated UTF-16LE text starting at `at`.
  std::optional<std::string> utf16_z(std::size_t at) const {
    for (std::size_t i = at; has(i, 2); i += 2) {
      // The count excludes the terminator: for a text at 10 whose zero unit is at 14, (14 - 10) /
      // 2 gives 2 units.
      if (u16(i) == 0) return utf16(at, (i - at) / 2);
    }
    return std::nullopt;
  }
  // `units` UTF-16LE code units from `at` (bounds checked by the caller); unpaired surrogates
  // become U+FFFD.
  std::string utf16(std::size_t at, std::size_t units) const {
    std::string out;
    for (std::size_t k = 0; k < units; ++k) {
      char32_t u = u16(at + 2 * k);
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The k +
      // 1 test keeps a high surrogate in last place from reading beyond the text.
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
        char32_t lo = u16(at + 2 * (k + 1));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++k;
          continue;
        }
      }
      utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
  }
  std::string_view bytes(std::size_t at, std::size_t n) const { return b_.substr(at, n); }

 private:
  // The cast keeps a byte such as 0xC0 at 192; sign-extended, it would spoil the shifts and ORs
  // above.
  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }
  std::string_view b_;
};

// Adds a backslash only where one is missing: "C:\dir" and "C:\dir\" both join with "a.txt" to
// "C:\dir\a.txt". An empty suffix leaves the base as it is.
std::string join_windows(std::string base, const std::string& suffix) {
  if (suffix.empty()) return base;
  if (!base.empty() && base.back() != '\\') base += '\\';
  return base + suffix;
}

// The LinkInfo structure, `info` holding exactly its stated size.
Status parse_link_info(const Reader& info, std::size_t size, ShellLink& link) {
  // 0x1C bytes cover the fixed fields read below, the last of them at offset 24.
  if (size < 0x1C) return fail_text("LinkInfo is shorter than its header");
  const std::uint32_t header = info.u32(4);
  const std::uint32_t flags = info.u32(8);
  if (header < 0x1C || header > size) return fail_text("LinkInfo header size is out of range");
  // A header of 0x24 bytes or more also holds the Unicode offsets at 28 and 32; since the header
  // fits in the structure, both can be read. A zero there falls back to the 8-bit text.
  const bool wide = header >= 0x24;
  auto text_at = [&](std::uint32_t ansi_offset, std::size_t wide_field) -> std::optional<std::string> {
    if (wide && info.u32(wide_field) != 0) return info.utf16_z(info.u32(wide_field));
    return info.ansi_z(ansi_offset);
  };
  // An unreadable suffix counts as empty, whereas an unreadable base path or share name fails the
  // whole parse.
  std::string suffix = text_at(info.u32(24), 32).value_or("");
  if (flags & kVolumeIdAndLocalBasePath) {
    auto base = text_at(info.u32(16), 28);
    if (!base) return fail_text("LinkInfo local base path runs past its structure");
    link.local_path = join_windows(*base, suffix);
  }
  if (flags & kCommonNetworkRelativeLinkAndPathSuffix) {
    const std::size_t at = info.u32(20);
    if (!info.has(at, 0x14)) return fail_text("network link runs past LinkInfo");
    // Offsets inside the network structure count from its own start, not from that of LinkInfo,
    // hence the added `at`.
    const std::size_t net_name = at + info.u32(at + 8);
    std::optional<std::string> name;
    // A name offset above 0x14 means that further header fields precede the name, among them the
    // Unicode name offset at 0x14.
    if (info.u32(at + 8) > 0x14 && info.has(at, 0x1C) && info.u32(at + 0x14) != 0) {
      name = info.utf16_z(at + info.u32(at + 0x14));
    } else {
      name = info.ansi_z(net_name);
    }
    if (!name) return fail_text("network share name runs past LinkInfo");
    link.network_path = join_windows(*name, suffix);
  }
  return {};
}

}  // namespace

Result<ShellLink> parse(std::string_view bytes) {
  const Reader r(bytes);
  // The length test must come first: it short-circuits the reads of the size field and class id on
  // short input.
  if (!r.has(0, kHeaderSize) || r.u32(0) != kHeaderSize || std::memcmp(bytes.data() + 4, kLinkClsid, 16) != 0) {
    return fail_text("not a shell link");
  }
  ShellLink link;
  link.flags = r.u32(20);
  link.file_attributes = r.u32(24);
  link.file_size = r.u32(52);
  link.icon_index = static_cast<std::int32_t>(r.u32(56));
  link.show_command = r.u32(60);

  std::size_t pos = kHeaderSize;
  if (link.flags & kHasLinkTargetIdList) {
    if (!r.has(pos, 2)) return fail_text("item-id list runs past the end");
    const std::size_t size = r.u16(pos);
    if (!r.has(pos + 2, size)) return fail_text("item-id list runs past the end");
    // The stated size leaves out its own two bytes: a list of 20 bytes moves the position from 76
    // to 98.
    pos += 2 + size;
  }
  if (link.flags & kHasLinkInfo) {
    if (!r.has(pos, 4)) return fail_text("LinkInfo runs past the end");
    const std::size_t size = r.u32(pos);
    if (size < 4 || !r.has(pos, size)) return fail_text("LinkInfo runs past the end");
    // Unlike the item-id list, LinkInfo counts its size field in its size. The new Reader sees
    // only these bytes, so an offset inside cannot reach the strings that follow.
    if (auto s = parse_link_info(Reader(r.bytes(pos, size)), size, link); !s) return std::unexpected(s.error());
    pos += size;
  }
  const bool unicode = link.flags & kIsUnicode;
  // The stored strings carry no tag, only their order identifies them. This array and string_flags
  // must therefore keep the file's order and match index by index.
  std::optional<std::string>* strings[] = {&link.name, &link.relative_path, &link.working_dir, &link.arguments,
                                           &link.icon_location};
  const std::uint32_t string_flags[] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!(link.flags & string_flags[i])) continue;
    if (!r.has(pos, 2)) return fail_text("string data runs past the end");
    const std::size_t count = r.u16(pos);
    // The count is in characters: 5 of them take 10 bytes in Unicode, and the position then moves
    // by 12.
    const std::size_t size = unicode ? count * 2 : count;
    if (!r.has(pos + 2, size)) return fail_text("string data runs past the end");
    *strings[i] = unicode ? r.utf16(pos + 2, count) : utf8::lossy(r.bytes(pos + 2, count));
    pos += 2 + size;
  }
  return link;
}

Result<ShellLink> read_file(const fs::path& file) {
  // O_NONBLOCK: a FIFO under a shortcut's name must not hang the caller; only regular files count.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail_text(std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_text(std::strerror(errno));
  // The check is made on the open descriptor, so it holds for the very file that is read below.
  if (!S_ISREG(st.st_mode)) return fail_text("not a regular file");
  std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxFileSize), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the NUL filler left when the file ended before the size fstat gave.
  bytes.resize(got);
  return parse(bytes);
}

std::optional<std::string> target_path(const ShellLink& link, const fs::path& link_folder) {
  // parse fills the LinkInfo paths even when this flag is set; the flag takes effect only here.
  if (!(link.flags & kForceNoLinkInfo)) {
    if (link.local_path && !link.local_path->empty()) return link.local_path;
    if (link.network_path && !link.network_path->empty()) return link.network_path;
  }
  if (link.relative_path && !link.relative_path->empty()) {
    std::string rel = *link.relative_path;
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    // Purely lexical: "..\docs\a.txt" from /x/links gives /x/docs/a.txt without looking at the
    // disk. The LinkInfo paths above are returned with their backslashes.
    return (link_folder / rel).lexically_normal().string();
  }
  return std::nullopt;
}

namespace {

// Little-endian output.
struct Out {
  std::string b;
  void u16(std::uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void wide(const std::u16string& s) {
    // Writes neither length nor terminator; link_info adds a zero unit after the text, serialize a
    // count before it.
    for (char16_t c : s) u16(c);
  }
};

// UTF-16 of a UTF-8 text; the empty text for one that is not valid UTF-8.
std::u16string to_utf16(std::string_view s) {
  if (!utf8::is_valid(s)) return {};
  std::u16string out;
  for (char32_t cp : utf8::decode(s)) {
    if (cp >= 0x10000) {
      // The reverse of Reader::utf16: 0x1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// The 8-bit form of a path for readers that take only that one: ASCII kept, anything else '?'.
std::string ansi_form(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += (c < 0x80 && c != 0) ? static_cast<char>(c) : '?';
  return out;
}

// LinkInfo holding `target` as the local base path of a fixed drive, in both the 8-bit and the
// Unicode forms, with an empty common path suffix.
std::string link_info(const std::u16string& target) {
  constexpr std::uint32_t kHeader = 0x24;
  constexpr std::uint32_t kVolumeSize = 0x11;  // four fields and an empty label
  const std::string ansi = ansi_form(target);
  // These offsets must follow the order in which the parts are appended below. For a target of 10
  // units: volume 36, base 53, suffix 64, wide base 65, wide suffix 87, size 89.
  const std::uint32_t volume_at = kHeader;
  const std::uint32_t base_at = volume_at + kVolumeSize;
  const std::uint32_t suffix_at = base_at + static_cast<std::uint32_t>(ansi.size()) + 1;
  const std::uint32_t wide_base_at = suffix_at + 1;
  const std::uint32_t wide_suffix_at = wide_base_at + static_cast<std::uint32_t>(target.size() + 1) * 2;
  const std::uint32_t size = wide_suffix_at + 2;
  Out o;
  o.u32(size);
  o.u32(kHeader);
  o.u32(kVolumeIdAndLocalBasePath);
  o.u32(volume_at);
  o.u32(base_at);
  o.u32(0);  // no network link
  o.u32(suffix_at);
  o.u32(wide_base_at);
  o.u32(wide_suffix_at);
  o.u32(kVolumeSize);
  o.u32(3);  // DRIVE_FIXED
  o.u32(0);  // serial number
  // The label's offset within the volume block: right after its four fields, at the single NUL
  // that follows.
  o.u32(0x10);
  o.b += '\0';  // the volume label
  o.b += ansi;
  o.b += '\0';
  o.b += '\0';  // the 8-bit suffix
  o.wide(target);
  o.u16(0);
  o.u16(0);  // the Unicode suffix
  return o.b;
}

}  // namespace

std::expected<std::string, LinkError> serialize(const NewLink& link) {
  const std::u16string target = to_utf16(link.target);
  // LinkInfo's offsets are 32-bit, but the shell reads no path longer than this.
  if (target.size() > 0x7FFF) return std::unexpected(LinkError{LinkPart::target, "the path is too long for a shortcut"});
  struct Str {
    const std::optional<std::string>* value;
    std::uint32_t flag;
    LinkPart part;
  };
  const Str strings[] = {{&link.description, kHasName, LinkPart::description},
                         {&link.working_dir, kHasWorkingDir, LinkPart::working_dir},
                         {&link.arguments, kHasArguments, LinkPart::arguments},
                         {&link.icon_location, kHasIconLocation, LinkPart::icon_location}};
  std::uint32_t flags = kHasLinkInfo | kIsUnicode;
  Out data;
  for (const Str& s : strings) {
    if (!*s.value) continue;
    // A text that is present but empty still sets its flag and is stored with count 0, so parse
    // returns an empty text and not an absent one.
    const std::u16string w = to_utf16(**s.value);
    if (w.size() > 0xFFFF) return std::unexpected(LinkError{s.part, "the text is too long for a shortcut"});
    flags |= s.flag;
    data.u16(static_cast<std::uint32_t>(w.size()));
    data.wide(w);
  }
  Out o;
  // The fields up to the two zero words before LinkInfo must add up to kHeaderSize, 76 bytes,
  // because parse reads them at fixed offsets and expects LinkInfo right after them.
  o.u32(kHeaderSize);
  o.b.append(reinterpret_cast<const char*>(kLinkClsid), sizeof kLinkClsid);
  o.u32(flags);
  o.u32(0x20);  // FILE_ATTRIBUTE_ARCHIVE, what a plain file carries
  for (int i = 0; i < 6; ++i) o.u32(0);  // creation, access and write times: not known
  o.u32(0);  // target size: not known
  o.u32(static_cast<std::uint32_t>(link.icon_index));
  o.u32(1);   // SW_SHOWNORMAL
  o.u16(0);   // no hot key
  o.u16(0);
  o.u32(0);
  o.u32(0);
  o.b += link_info(target);
  o.b += data.b;
  o.u32(0);  // the terminal block: no extra data
  return o.b;
}

}  // namespace orbitane::shell_link
