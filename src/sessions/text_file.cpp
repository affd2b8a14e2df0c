// fs_crud_read: a text file whatever its encoding.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.hpp"
#include "core/text_decoding.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "sessions/commands.hpp"

namespace orbitane::sessions {
namespace {

Result<std::string> read_whole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_text(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_text(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail_text(os_error_text(EISDIR));
  std::string bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(os_error_text(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string decode_text_file(std::string_view bytes) {
  // Valid UTF-8 always wins, so plain ASCII is never read as a legacy encoding.
  std::string_view body = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
  if (!body.empty() && utf8::is_valid(body)) return std::string(body);
  // UTF-16LE with its mark, an odd last byte ignored.
  if (bytes.starts_with("\xFF\xFE")) {
    std::string_view units = bytes.substr(2);
    if (auto text = text::decode_exact(units.substr(0, units.size() & ~std::size_t{1}), "UTF-16LE")) return *text;
  }
  // The decoders chosen by mark, GB18030 without one; any malformed sequence sends the whole file
  // to the lossy UTF-8 reading of all its bytes.
  std::optional<std::string> decoded;
  if (auto bom = text::sniff_bom(bytes)) {
    decoded = text::decode_exact(bytes.substr(bom->length), bom->encoding);
  } else {
    decoded = text::decode_exact(bytes, "gb18030");
  }
  if (decoded) return *decoded;
  return utf8::lossy(bytes);
}

Result<Json> fs_crud_read(std::string_view path) {
  auto bytes = read_whole(std::string(path));
  if (!bytes) return std::unexpected(bytes.error());
  return Json(decode_text_file(*bytes));
}

}  // namespace orbitane::sessions
