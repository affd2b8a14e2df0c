#include "support/archives.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include "support/temp_dir.hpp"

namespace orbitane::test {

std::string make_zip(const std::vector<ArchiveEntry>& entries) {
  TempDir dir;
  auto p = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t i;
    if (e.name.ends_with("/")) {
      i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (i >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    if (i < 0) throw std::runtime_error("zip entry " + e.name + ": " + zip_strerror(z));
    if (e.unix_mode) {
      zip_uint32_t type = e.name.ends_with("/") ? 0040000 : 0100000;
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       (type | *e.unix_mode) << 16);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string make_7z(const std::vector<ArchiveEntry>& entries) {
  std::string out(1 << 20, '\0');
  for (;;) {
    archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    size_t used = 0;
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    bool full = false;
    for (const auto& e : entries) {
      archive_entry* en = archive_entry_new();
      bool dir = e.name.ends_with("/");
      archive_entry_set_pathname(en, e.name.c_str());
      archive_entry_set_filetype(en, dir ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(en, e.unix_mode.value_or(dir ? 0755 : 0644));
      archive_entry_set_size(en, dir ? 0 : static_cast<la_int64_t>(e.data.size()));
      archive_write_header(a, en);
      if (!dir && archive_write_data(a, e.data.data(), e.data.size()) < 0) full = true;
      archive_entry_free(en);
    }
    int closed = archive_write_close(a);
    archive_write_free(a);
    if (!full && closed == ARCHIVE_OK) {
      out.resize(used);
      return out;
    }
    out.assign(out.size() * 4, '\0');  // the buffer was too small
    if (out.size() > (512u << 20)) throw std::runtime_error("7z archive too large");
  }
}

}  // namespace orbitane::test
