/*
 * Builds archives as byte strings, by two routes. The zip route lets libzip write a file in a
 * temporary folder and reads it back; the libarchive route writes straight into memory and starts
 * over with a larger buffer when the result does not fit. Both take a name ending in a slash as a
 * folder.
 */
#include "support/archives.hpp"

#include <fstream>
#include <locale.h>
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
      // libzip takes the bytes only at zip_close and does not copy them here, so this has to refer
      // to the entry's own string, not to a temporary. A link's target is stored as its content.
      const std::string& bytes = e.link_target ? *e.link_target : e.data;
      zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
      i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (i >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    if (i < 0) throw std::runtime_error("zip entry " + e.name + ": " + zip_strerror(z));
    if (e.unix_mode || e.link_target) {
      // The Unix mode goes in the upper 16 bits: a plain file with 0755 gives 0100755, which is
      // 0x81ED, and so 0x81ED0000.
      zip_uint32_t type = e.name.ends_with("/") ? 0040000 : e.link_target ? 0120000 : 0100000;
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       (type | e.unix_mode.value_or(0777)) << 16);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string make_7z(const std::vector<ArchiveEntry>& entries) { return make_archive("a.7z", entries); }

std::string make_archive(const std::string& file_name, const std::vector<ArchiveEntry>& entries) {
  // libarchive converts names through the thread's locale: UTF-8 here, whatever the process has.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t before = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  // The thread must be back on its former locale before the new one is freed; a destructor does
  // this on the throwing paths as well.
  struct Restore {
    locale_t utf8, before;
    ~Restore() {
      if (utf8) {
        uselocale(before);
        freelocale(utf8);
      }
    }
  } restore{utf8, before};
  // Growing by four tries 1, 4, 16, 64 and 256 MiB; the next step, 1 GiB, is over the limit below
  // and throws.
  std::string out(1 << 20, '\0');
  for (;;) {
    archive* a = archive_write_new();
    if (archive_write_set_format_filter_by_ext(a, file_name.c_str()) != ARCHIVE_OK) {
      throw std::runtime_error("no archive format for " + file_name);
    }
    size_t used = 0;
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    bool full = false;
    for (const auto& e : entries) {
      archive_entry* en = archive_entry_new();
      bool dir = e.name.ends_with("/");
      archive_entry_set_pathname_utf8(en, e.name.c_str());
      archive_entry_set_filetype(en, dir ? AE_IFDIR : e.link_target ? AE_IFLNK : AE_IFREG);
      if (e.link_target) archive_entry_set_symlink_utf8(en, e.link_target->c_str());
      archive_entry_set_perm(en, e.unix_mode.value_or(dir ? 0755 : 0644));
      archive_entry_set_size(en, dir || e.link_target ? 0 : static_cast<la_int64_t>(e.data.size()));
      archive_write_header(a, en);
      if (!dir && !e.link_target && archive_write_data(a, e.data.data(), e.data.size()) < 0) full = true;
      archive_entry_free(en);
    }
    // Closing flushes what is still held back, so a buffer that is too small may show only here.
    int closed = archive_write_close(a);
    archive_write_free(a);
    if (!full && closed == ARCHIVE_OK) {
      out.resize(used);
      return out;
    }
    out.assign(out.size() * 4, '\0');  // the buffer was too small
    if (out.size() > (512u << 20)) throw std::runtime_error("archive too large");
  }
}

}  // namespace orbitane::test
