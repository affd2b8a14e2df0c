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

constexpr std::size_t kMaxFileSize = 1 << 20;

// A bounds-checked little-endian reader over one structure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : b_(bytes) {}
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
  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(b_[at]); }
  std::string_view b_;
};

std::string join_windows(std::string base, const std::string& suffix) {
  if (suffix.empty()) return base;
  if (!base.empty() && base.back() != '\\') base += '\\';
  return base + suffix;
}

// The LinkInfo structure, `info` holding exactly its stated size.
Status parse_link_info(const Reader& info, std::size_t size, ShellLink& link) {
  if (size < 0x1C) return fail_text("LinkInfo is shorter than its header");
  const std::uint32_t header = info.u32(4);
  const std::uint32_t flags = info.u32(8);
  if (header < 0x1C || header > size) return fail_text("LinkInfo header size is out of range");
  const bool wide = header >= 0x24;
  auto text_at = [&](std::uint32_t ansi_offset, std::size_t wide_field) -> std::optional<std::string> {
    if (wide && info.u32(wide_field) != 0) return info.utf16_z(info.u32(wide_field));
    return info.ansi_z(ansi_offset);
  };
  std::string suffix = text_at(info.u32(24), 32).value_or("");
  if (flags & kVolumeIdAndLocalBasePath) {
    auto base = text_at(info.u32(16), 28);
    if (!base) return fail_text("LinkInfo local base path runs past its structure");
    link.local_path = join_windows(*base, suffix);
  }
  if (flags & kCommonNetworkRelativeLinkAndPathSuffix) {
    const std::size_t at = info.u32(20);
    if (!info.has(at, 0x14)) return fail_text("network link runs past LinkInfo");
    const std::size_t net_name = at + info.u32(at + 8);
    std::optional<std::string> name;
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
    pos += 2 + size;
  }
  if (link.flags & kHasLinkInfo) {
    if (!r.has(pos, 4)) return fail_text("LinkInfo runs past the end");
    const std::size_t size = r.u32(pos);
    if (size < 4 || !r.has(pos, size)) return fail_text("LinkInfo runs past the end");
    if (auto s = parse_link_info(Reader(r.bytes(pos, size)), size, link); !s) return std::unexpected(s.error());
    pos += size;
  }
  const bool unicode = link.flags & kIsUnicode;
  std::optional<std::string>* strings[] = {&link.name, &link.relative_path, &link.working_dir, &link.arguments,
                                           &link.icon_location};
  const std::uint32_t string_flags[] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!(link.flags & string_flags[i])) continue;
    if (!r.has(pos, 2)) return fail_text("string data runs past the end");
    const std::size_t count = r.u16(pos);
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
  bytes.resize(got);
  return parse(bytes);
}

std::optional<std::string> target_path(const ShellLink& link, const fs::path& link_folder) {
  if (!(link.flags & kForceNoLinkInfo)) {
    if (link.local_path && !link.local_path->empty()) return link.local_path;
    if (link.network_path && !link.network_path->empty()) return link.network_path;
  }
  if (link.relative_path && !link.relative_path->empty()) {
    std::string rel = *link.relative_path;
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    return (link_folder / rel).lexically_normal().string();
  }
  return std::nullopt;
}

}  // namespace orbitane::shell_link
