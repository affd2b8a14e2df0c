// The relay's line buffer over a provider's event stream cut into pieces anywhere, and the reading
// of each line: the lines and the rest give back the stream byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "gateway/upstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  FuzzedDataProvider in(data, size);
  gateway::LineSplitter lines;
  std::string whole, seen;
  while (in.remaining_bytes() > 0) {
    std::string piece = in.ConsumeRandomLengthString(512);
    whole += piece;
    lines.feed(piece, [&](std::string_view line) {
      FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
      seen.append(line);
      auto read = gateway::read_stream_line(line);
      if (read.kind == gateway::StreamLine::chunk) FUZZ_CHECK(!read.text.empty() && utf8::is_valid(read.text));
      (void)gateway::is_usage_line(line);
      return true;
    });
  }
  FUZZ_CHECK(lines.rest().find('\n') == std::string::npos);
  FUZZ_CHECK(seen + lines.rest() == whole);
  (void)gateway::read_stream_line(lines.rest());
  return 0;
}
