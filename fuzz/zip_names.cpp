// Zip entry names as paths: whatever the name, the path it becomes stays below the folder it is
// unpacked into.
#include "core/zip_archive.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view name = fuzz::text_of(data, size);
  const std::filesystem::path rel = orbitane::zip::safe_relative_path(name);
  FUZZ_CHECK(rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory());
  const std::string& s = rel.native();
  FUZZ_CHECK(s.find('\0') == std::string::npos && s.find('\\') == std::string::npos);
  for (const auto& part : rel) FUZZ_CHECK(part != ".." && part != "." && !part.empty());
  const std::filesystem::path dest = "/unpack/here";
  const std::filesystem::path out = (dest / rel).lexically_normal();
  FUZZ_CHECK(out == dest || out.native().starts_with("/unpack/here/"));
  const std::string_view last = orbitane::zip::last_component(name);
  FUZZ_CHECK(last.find('/') == std::string_view::npos && last.find('\\') == std::string_view::npos);
  FUZZ_CHECK(name.ends_with(last));
  return 0;
}
