// Shell links (.lnk): any bytes read or refused without a read past them; a shortcut written from
// texts in the input reads back with the same texts.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/shell_link.hpp"
#include "core/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view bytes = fuzz::text_of(data, size);
  if (auto link = shell_link::parse(bytes)) {
    for (const auto* s : {&link->local_path, &link->network_path, &link->name, &link->relative_path,
                          &link->working_dir, &link->arguments, &link->icon_location}) {
      if (*s) FUZZ_CHECK(utf8::is_valid(**s));
    }
    (void)shell_link::target_path(*link, "/links");
  }

  FuzzedDataProvider in(data, size);
  shell_link::NewLink made;
  made.target = "/" + in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) made.arguments = in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) made.working_dir = in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) made.description = in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) made.icon_location = in.ConsumeRandomLengthString(200);
  made.icon_index = in.ConsumeIntegral<std::int32_t>();
  auto written = shell_link::serialize(made);
  FUZZ_CHECK(written.has_value());
  auto back = shell_link::parse(*written);
  FUZZ_CHECK(back.has_value());
  // A text that is not valid UTF-8 is written as the empty text.
  auto stored = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s) return s;
    return utf8::is_valid(*s) ? *s : std::string();
  };
  FUZZ_CHECK(back->arguments == stored(made.arguments));
  FUZZ_CHECK(back->working_dir == stored(made.working_dir));
  FUZZ_CHECK(back->name == stored(made.description));
  FUZZ_CHECK(back->icon_location == stored(made.icon_location));
  FUZZ_CHECK(back->icon_index == made.icon_index);
  return 0;
}
