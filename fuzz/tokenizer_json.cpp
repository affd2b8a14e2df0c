// A model's tokenizer.json: read, and when it is accepted, used on a few texts within its length.
#include "fuzz_check.hpp"
#include "kb/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  // The tokenizer file, then after a NUL byte the tokenizer_config.json beside it.
  std::string_view in = fuzz::text_of(data, size);
  std::string_view config;
  if (auto nul = in.find('\0'); nul != std::string_view::npos) {
    config = in.substr(nul + 1);
    in = in.substr(0, nul);
  }
  auto t = kb::Tokenizer::from_json(in, config);
  if (!t) {
    FUZZ_CHECK(!t.error().empty());
    return 0;
  }
  for (std::string_view text : {"", "Hello, world! 中文 ÀÉ x##y [UNK] [CLS]", "a b c d e f g h i j k l m n o p"}) {
    auto e = t->encode(text);
    FUZZ_CHECK(e.ids.size() == e.type_ids.size());
    FUZZ_CHECK(e.ids.size() <= t->max_length() || t->max_length() == 0);
    // Every id is a row of the vocabulary: none negative, none past its end.
    for (auto id : e.ids) FUZZ_CHECK(id >= 0 && static_cast<std::uint64_t>(id) < t->vocabulary_size());
  }
  FUZZ_CHECK(t->pad_id() >= 0 && static_cast<std::uint64_t>(t->pad_id()) < t->vocabulary_size());
  return 0;
}
