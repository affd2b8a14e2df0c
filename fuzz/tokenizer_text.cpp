// Texts through the tiny model's tokenizer: any bytes give ids and segment ids of one length,
// never more than the maximum, and the same text the same ids.
#include <fstream>
#include <sstream>

#include "fuzz_check.hpp"
#include "kb/tokenizer.hpp"

namespace {

const orbitane::kb::Tokenizer& tokenizer() {
  static const orbitane::kb::Tokenizer t = [] {
    std::ifstream in(ORBITANE_FUZZ_DIR "/data/tokenizer.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto r = orbitane::kb::Tokenizer::from_json(text.str(), R"({"model_max_length": 64})");
    if (!r) {
      std::fprintf(stderr, "tokenizer.json: %s\n", r.error().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& t = tokenizer();
  const std::string_view text = orbitane::fuzz::text_of(data, size);
  auto e = t.encode(text);
  FUZZ_CHECK(e.ids.size() == e.type_ids.size());
  FUZZ_CHECK(e.ids.size() <= t.max_length());
  FUZZ_CHECK(e.ids.size() >= 2);  // the template's [CLS] and [SEP]
  auto again = t.encode(text);
  FUZZ_CHECK(again.ids == e.ids);
  return 0;
}
