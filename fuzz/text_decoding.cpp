// The file-encoding cascade of text files (UTF-8, byte-order marks, GB18030, then lossy UTF-8)
// and the labelled decoders under it: whatever the bytes, the text is valid UTF-8.
#include "core/text_decoding.hpp"
#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "sessions/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view bytes = fuzz::text_of(data, size);
  FUZZ_CHECK(utf8::is_valid(sessions::decode_text_file(bytes)));

  // A label line, then the bytes: as a charset names them.
  auto [label, body] = fuzz::split_line(bytes);
  FUZZ_CHECK(utf8::is_valid(text::decode_with_label(body, label)));
  if (auto enc = text::encoding_for_label(label)) {
    FUZZ_CHECK(utf8::is_valid(text::decode_lossy(body, *enc)));
    if (auto exact = text::decode_exact(body, *enc)) FUZZ_CHECK(utf8::is_valid(*exact));
  }
  for (std::string_view enc : {"UTF-8", "UTF-16LE", "UTF-16BE", "GBK", "gb18030", "Big5", "Shift_JIS", "EUC-KR",
                               "windows-1252", "ISO-8859-2", "replacement", "x-user-defined"}) {
    if (auto exact = text::decode_exact(body, enc)) FUZZ_CHECK(utf8::is_valid(*exact));
  }
  if (auto bom = text::sniff_bom(bytes)) FUZZ_CHECK(bom->length <= bytes.size());
  (void)text::charset_of_content_type(bytes);
  return 0;
}
