// A ".kite" package's bytes as the unpacker reads them: the zip directory, every entry's name as a
// path below the unpack folder, its bytes (checked against the CRC, through each codec), the
// manifest's project, the environment's width, and each SQLite database it carries, checked as
// an unpacked one is before it is installed; then the whole archive unpacked into a folder within
// a small budget, leaving nothing outside it and no more than the budget inside.
#include <unistd.h>

#include <fstream>

#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"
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

  namespace fs = std::filesystem;
  const fs::path dest = scratch() / "unpack";
  fs::remove_all(dest);
  fs::create_directories(dest / "inside");
  constexpr orbitane::zip::ExtractLimits limits{.max_bytes = 1 << 20, .max_entries = 64};
  orbitane::zip::ExtractBudget budget(limits);
  auto into = orbitane::zip::Extraction::open(dest / "inside", budget, true);
  FUZZ_CHECK(into.has_value());
  auto done = orbitane::zip::extract_entries(*archive, *into, [](const orbitane::zip::Entry& e) -> std::optional<orbitane::zip::Placement> {
    return orbitane::zip::Placement{orbitane::zip::safe_relative_path(e.name), e.is_dir, 0644};
  });
  if (!done) FUZZ_CHECK(done.error().code != 0 || !done.error().cause.empty());
  FUZZ_CHECK(budget.bytes() <= limits.max_bytes && budget.entries() <= limits.max_entries);
  std::uint64_t written = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    FUZZ_CHECK(e.path().native().starts_with((dest / "inside").native()));
    FUZZ_CHECK(!e.is_symlink());
    if (e.is_regular_file()) written += e.file_size();
  }
  FUZZ_CHECK(written <= limits.max_bytes);
  return 0;
}
