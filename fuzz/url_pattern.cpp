// URL patterns of grants and scopes, and the URL reader under them: a pattern line, then URL
// lines. A URL's parts are pieces of the URL itself, and a pattern of one exact URL admits it.
#include "context/url_pattern.hpp"
#include "fuzz_check.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitane;
  auto [pattern_text, urls] = fuzz::split_line(fuzz::text_of(data, size));
  auto pattern = context::UrlPattern::compile(pattern_text);
  if (pattern) FUZZ_CHECK(pattern->text() == pattern_text);
  while (true) {
    auto [url, rest] = fuzz::split_line(urls);
    if (auto parts = context::parse_url(url)) {
      FUZZ_CHECK(inside(parts->scheme, url) && inside(parts->host, url) && inside(parts->port, url) &&
                 inside(parts->rest, url));
      if (parts->has_host) FUZZ_CHECK(!parts->path.empty());
      for (char c : parts->port) FUZZ_CHECK(c >= '0' && c <= '9');
      if (pattern) FUZZ_CHECK(pattern->matches(*parts) == pattern->matches(url));
    } else if (pattern) {
      FUZZ_CHECK(!pattern->matches(url));
    }
    (void)context::glob_match(pattern_text, url, true);
    if (rest.empty()) break;
    urls = rest;
  }
  return 0;
}
