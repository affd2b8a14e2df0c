// JSON with the nesting limit: a parsed text is never deeper than the limit, and writing it out
// reads back as the same value (both the ascending-key and the declared-order forms). The direct
// writers give the library's bytes for the input as a text and its first eight bytes as a double.
#include <cstring>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view text = fuzz::text_of(data, size);
  std::string direct;
  append_json_string(direct, text);
  FUZZ_CHECK(direct == to_compact(Json(utf8::lossy(text))));
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    std::string number;
    append_json_number(number, d);
    FUZZ_CHECK(number == to_compact(Json(d)));
  }
  // A small limit too, so that the fuzzer reaches the refusal with short inputs.
  for (std::size_t limit : {std::size_t{4}, kMaxJsonDepth}) {
    auto j = parse_json(text, limit);
    if (!j) {
      if (json_depth(text) > limit) FUZZ_CHECK(j.error() == nesting_error_text(limit));
      continue;
    }
    FUZZ_CHECK(json_depth(text) <= limit);
    const std::string out = to_compact(*j);
    auto again = parse_json(out);
    FUZZ_CHECK(again && *again == *j);
    (void)describe_json(*j);
    if (j->is_object() || j->is_array()) {
      for (const auto& item : *j) (void)json_type_mismatch(item, "a string");
    }
    auto o = parse_ordered_json(text, limit);
    FUZZ_CHECK(o.has_value());
    auto o_again = parse_ordered_json(to_compact(*o));
    FUZZ_CHECK(o_again && *o_again == *o);
  }
  return 0;
}
