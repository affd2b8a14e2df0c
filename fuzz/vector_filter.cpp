// The filter language of the vector tables: a parsed filter written back in the language parses as
// the same filter, and a LIKE pattern's GLOB form is built for any text.
#include "fuzz_check.hpp"
#include "kb/vector_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  const std::string_view text = fuzz::text_of(data, size);
  auto f = kb::parse_filter(text);
  if (!f) {
    FUZZ_CHECK(f.error().starts_with("Invalid filter: "));
  } else if (f->kind != kb::Filter::Kind::all) {
    const bool like = f->kind == kb::Filter::Kind::like;
    const std::string again = f->column + (like ? " LIKE " : " = ") + kb::filter_literal(f->literal);
    auto g = kb::parse_filter(again);
    FUZZ_CHECK(g && g->kind == f->kind && g->column == f->column && g->literal == f->literal);
    if (like) (void)kb::like_to_glob(f->literal);
  }
  // Any text escaped for LIKE parses back as itself inside a literal.
  auto e = kb::parse_filter("c LIKE " + kb::filter_literal(kb::escape_like(text)));
  if (text.find('\0') == std::string_view::npos) FUZZ_CHECK(e && e->literal == kb::escape_like(text));
  (void)kb::like_to_glob(text);
  return 0;
}
