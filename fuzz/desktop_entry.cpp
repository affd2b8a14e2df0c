// Desktop entry files (.desktop): the keys of the "[Desktop Entry]" group and the Exec line's
// arguments, from any text.
#include "core/desktop_entry.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view text = fuzz::text_of(data, size);
  for (std::string_view key : {"Exec", "Name", "Icon", "Type", "Name[de]", "TryExec", ""}) {
    (void)desktop_entry::value(text, key);
  }
  if (auto exec = desktop_entry::value(text, "Exec")) {
    if (auto args = desktop_entry::exec_arguments(*exec)) {
      for (const auto& a : *args) FUZZ_CHECK(a.size() <= exec->size());
    }
  }
  // The Exec line's splitting on its own: the whole input as a value.
  if (auto args = desktop_entry::exec_arguments(text)) {
    std::size_t total = 0;
    for (const auto& a : *args) total += a.size();
    FUZZ_CHECK(total <= text.size());
  }
  return 0;
}
