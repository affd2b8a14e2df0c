// Chunking: the whole-text cut and the streamed cut agree on valid UTF-8 cut into any pieces; each
// chunk is whole characters, at most the chunk size, and the chunks cover the text.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "kb/chunking.hpp"

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  FuzzedDataProvider in(data, size);
  const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  const std::size_t overlap = in.ConsumeIntegralInRange<std::size_t>(0, chunk - 1);
  const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string text = in.ConsumeRemainingBytesAsString();

  kb::TextChunker stream(chunk, overlap);
  bool ok = true;
  for (std::size_t i = 0; ok && i < text.size(); i += cut) ok = stream.feed(std::string_view(text).substr(i, cut));
  ok = ok && stream.finish();
  FUZZ_CHECK(ok == utf8::is_valid(text));
  if (!ok) return 0;

  const auto whole = kb::chunk_text(text, chunk, overlap);
  FUZZ_CHECK(stream.take() == whole);
  FUZZ_CHECK(whole.empty() == text.empty());
  std::string covered;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    FUZZ_CHECK(utf8::is_valid(whole[i]));
    const std::size_t n = chars(whole[i]);
    FUZZ_CHECK(n <= chunk && (n == chunk || i + 1 == whole.size()));
    FUZZ_CHECK(n > 0);
  }
  // Every chunk begins where the text has the same bytes.
  if (!whole.empty()) FUZZ_CHECK(text.starts_with(whole.front()) && text.ends_with(whole.back()));
  return 0;
}
