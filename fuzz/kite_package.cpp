// A ".kite" package's bytes as the unpacker reads them: the zip directory, every entry's name as a
// path below the unpack folder, its bytes (checked against the CRC, through each codec), the
// manifest's project, the environment's width, and each SQLite database it carries, checked as
// an unpacked one is before it is installed.
#include <unistd.h>

#include <fstream>

#include "core/zip_archive.hpp"
#include "fuzz_check.hpp"
#include "kite/database_files.hpp"
#include "kite/package_format.hpp"

namespace {

const std::filesystem::path& scratch() {
  // Never destroyed, so that the clean-up at exit can still name it.
  static const std::filesystem::path* dir = [] {
    char tmpl[] = "/tmp/orbitane-fuzz-kite-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view bytes = fuzz::text_of(data, size);
  auto archive = orbitane::zip::Archive::open_bytes(bytes);
  if (!archive) {
    FUZZ_CHECK(!archive.error().text.empty());
    return 0;
  }
  const std::uint64_t n = std::min<std::uint64_t>(archive->size(), 64);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto e = archive->entry(i);
    if (!e) continue;
    FUZZ_CHECK(e->index == i);
    const auto rel = orbitane::zip::safe_relative_path(e->name);
    FUZZ_CHECK(rel.is_relative());
    for (const auto& part : rel) FUZZ_CHECK(part != "..");
    if (!e->name_has_nul) {
      auto found = archive->find(e->name);
      FUZZ_CHECK(found.has_value());
      auto same = archive->entry(*found);
      FUZZ_CHECK(same && same->name == e->name);
    }
    auto content = archive->read(i, 1 << 20);
    if (!content) {
      FUZZ_CHECK(!content.error().empty());
      continue;
    }
    // What the directory says is what came out, checked against the CRC on the way.
    FUZZ_CHECK(content->size() == e->size);
    if (e->name == kite::kManifestEntry) (void)kite::project_id_of_manifest(*content);
    if (e->name == kite::kEnvEntry) (void)kite::width_of_environment(*content);
    if (content->starts_with(std::string_view("SQLite format 3\0", 16))) {
      const auto file = scratch() / "package.db";
      std::filesystem::remove(file);
      std::ofstream(file, std::ios::binary).write(content->data(), static_cast<std::streamsize>(content->size()));
      FUZZ_CHECK(kite::is_database_file(file));
      (void)kite::check_database(file);
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + suffix);
    }
  }
  return 0;
}
