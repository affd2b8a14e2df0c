#include "core/zip_archive.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <unistd.h>
#include <zip.h>

namespace orbitane::zip {
namespace fs = std::filesystem;
namespace {

std::string code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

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

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

}  // namespace

std::expected<Archive, OpenError> Archive::open_file(const fs::path& path) {
  int code = 0;
  struct ::zip* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) return std::unexpected(OpenError{kind_of(code), code_text(code)});
  return Archive(z);
}

std::expected<Archive, OpenError> Archive::open_bytes(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    OpenError e{OpenFailure::open, zip_error_strerror(&err)};
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  struct ::zip* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    OpenError e{kind_of(zip_error_code_zip(&err)), zip_error_strerror(&err)};
    zip_error_fini(&err);
    zip_source_free(src);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  return Archive(z);
}

Archive::Archive(Archive&& o) noexcept : z_(std::exchange(o.z_, nullptr)) {}

Archive& Archive::operator=(Archive&& o) noexcept {
  if (this != &o) {
    if (z_) zip_discard(z_);
    z_ = std::exchange(o.z_, nullptr);
  }
  return *this;
}

Archive::~Archive() {
  if (z_) zip_discard(z_);
}

std::uint64_t Archive::size() const {
  zip_int64_t n = zip_get_num_entries(z_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<Entry> Archive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_, index, 0, &st) != 0) return fail_text(zip_strerror(z_));
  Entry e;
  e.index = index;
  if ((st.valid & ZIP_STAT_NAME) && st.name) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  e.is_dir = !e.name.empty() && e.name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z_, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    e.unix_mode = (attr >> 16) & 07777;
  }
  return e;
}

Status Archive::copy_to(std::uint64_t index, int fd, std::size_t buffer) const {
  zip_file_t* f = zip_fopen_index(z_, index, 0);
  if (!f) return fail_text(zip_strerror(z_));
  std::vector<char> buf(buffer == 0 ? 8 * 1024 : buffer);
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return fail_text(std::move(why));
    }
    if (n == 0) break;
    const char* p = buf.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::string why = std::strerror(errno);
        zip_fclose(f);
        return fail_text(std::move(why));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // A checksum mismatch shows only when the entry is closed.
  if (int rc = zip_fclose(f); rc != 0) return fail_text(code_text(rc));
  return {};
}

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

}  // namespace orbitane::zip
