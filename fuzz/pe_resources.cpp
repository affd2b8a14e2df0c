// Resources of PE images: any bytes give a resource tree whose every resource lies inside the
// image, or an error; version resources and icon groups are read from it.
#include "core/pe_resources.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view bytes = fuzz::text_of(data, size);
  (void)pe::fixed_file_version(bytes);
  auto res = pe::Resources::from_bytes(bytes);
  if (!res) {
    FUZZ_CHECK(!res.error().empty());
    return 0;
  }
  for (const auto& r : res->all()) {
    FUZZ_CHECK(r.offset <= size && r.size <= size - r.offset);
    FUZZ_CHECK(res->bytes(r).size() == r.size);
  }
  for (const auto* r : res->of_type(pe::kRtVersion)) (void)pe::fixed_file_version(res->bytes(*r));
  (void)pe::largest_icon_image(*res);
  return 0;
}
