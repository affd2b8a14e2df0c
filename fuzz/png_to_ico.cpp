// The ICO writer over any PNG bytes: the 22-byte header, then the input unchanged.
#include "fuzz_check.hpp"
#include "kite/shortcuts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view png = fuzz::text_of(data, size);
  const std::string ico = kite::png_to_ico(png);
  FUZZ_CHECK(ico.size() == 22 + png.size());
  FUZZ_CHECK(std::string_view(ico).substr(22) == png);
  FUZZ_CHECK(ico.compare(0, 6, std::string_view("\0\0\1\0\1\0", 6)) == 0);
  return 0;
}
