// Archive listings from outside: whatever the bytes, reading them as an archive (every format
// libarchive knows), the zip end record, a 7-Zip technical listing and lsar's JSON listing ends without a fault, the
// reader's memory stays bounded, and a name the entry check lets through stays below the folder
// it would be unpacked into.
#include <fcntl.h>
#include <unistd.h>

#include "desktop/archive_reader.hpp"
#include "desktop/archive_tools.hpp"
#include "desktop/zip_directory.hpp"
#include "fuzz_check.hpp"

namespace {

void check_name(std::string_view name) {
  if (orbitane::desktop::unsafe_entry_name(name)) return;
  const std::filesystem::path dest = "/unpack/here";
  const std::filesystem::path out = (dest / std::string(name)).lexically_normal();
  FUZZ_CHECK(out == dest || out == "/unpack/here/" || out.native().starts_with("/unpack/here/"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view bytes = fuzz::text_of(data, size);
  (void)desktop::zip_declared_entries(bytes);
  for (const auto& item : desktop::parse_seven_zip_listing(bytes)) check_name(item.name);
  for (const auto& item : desktop::parse_lsar_listing(bytes)) check_name(item.name);
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (bool streaming : {false, true}) {
    auto reader = desktop::ArchiveReader::open_bytes(bytes, streaming);
    if (!reader) continue;
    std::uint64_t budget = 1 << 20;  // what the entries may unpack to, all together
    for (int i = 0; i < 4096; ++i) {
      auto item = reader->next();
      if (!item || !*item) break;
      check_name((*item)->name);
      (void)reader->type();
      auto copied = reader->copy_to(sink, [&](std::uint64_t n) -> Status {
        if (n > budget) return fail_text("budget");
        budget -= n;
        return {};
      });
      if (!copied) break;
    }
  }
  return 0;
}
