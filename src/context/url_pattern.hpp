#pragma once
// URLs as the access rules read them, and the URL patterns of grants and scopes.
//
// A URL is taken apart without allocating; anything a client and this reader could read two ways
// is refused outright rather than guessed at: white space or control characters, backslashes,
// user information before the host ("https://a@b/"), percent signs or other odd characters in the
// host, a port that is not a number, dot segments in the path.
//
// Pattern syntax: scheme "://" host [":" port] [path], or scheme ":" rest for URLs without a host
// ("mailto:*"). In the host `*` stands for any run of characters within one label ("*.example.com"
// admits "a.example.com", not "a.b.example.com"); a host of just `*` or `**` admits any host. The
// port is a number, `*` (any port, or none), or absent (the scheme's default port only). In the
// path `*` stands for any run of characters within one segment and `**` for any number of
// segments; an absent path admits any path. A pattern that ends at its host ("http://*") admits
// any port and any path. Scheme and host compare without regard to case.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::context {

struct UrlParts {
  std::string_view scheme;
  bool has_host = false;  // "scheme://host..." rather than "scheme:rest"
  std::string_view host;  // without brackets for an IPv6 address
  std::string_view port;  // digits, or empty for the scheme's default
  std::string_view path;  // "/" when the URL has none; without query and fragment
  std::string_view rest;  // URLs without a host: everything after "scheme:"
};

// The parts of `url`, or nothing when it is not a URL the rules accept. Allocates nothing.
std::optional<UrlParts> parse_url(std::string_view url) noexcept;

class UrlPattern {
 public:
  // Fails (nothing) on a pattern that is not of the form above.
  static std::optional<UrlPattern> compile(std::string_view pattern);

  const std::string& text() const { return text_; }
  bool matches(const UrlParts& url) const noexcept;
  // Parses and matches; false for a URL that parse_url refuses.
  bool matches(std::string_view url) const noexcept;

 private:
  std::string text_;
  std::string scheme_;
  bool has_host_ = false;
  bool any_host_ = false;
  std::vector<std::string> host_labels_;
  enum class Port { default_only, any, number } port_kind_ = Port::default_only;
  unsigned port_ = 0;
  bool any_path_ = true;
  std::vector<std::string> path_segments_;  // "**" spans segments
  std::string rest_;                        // URLs without a host: a glob over the rest
};

// Glob over `text` where `*` matches any run of characters and everything else itself; with
// `fold_case` ASCII letters compare without regard to case. Allocates nothing.
bool glob_match(std::string_view pattern, std::string_view text, bool fold_case = false) noexcept;

// Whether `parts` pattern parts match `count` components in order, where a part for which
// `any_depth(i)` holds spans any number of components (none included) and any other part i must
// `fits(i, j)` component j. At most parts × count steps however many spanning parts the pattern
// holds (trying every split of the components among them grows exponentially with their number).
template <class AnyDepth, class Fits>
bool match_components(std::size_t parts, std::size_t count, AnyDepth&& any_depth, Fits&& fits) {
  // row[j]: the parts after the one at hand match the components from j on.
  std::vector<char> row(count + 1, 0);
  row[count] = 1;
  for (std::size_t i = parts; i-- > 0;) {
    if (any_depth(i)) {
      for (std::size_t j = count; j-- > 0;) row[j] = row[j] || row[j + 1];
    } else {
      for (std::size_t j = 0; j < count; ++j) row[j] = row[j + 1] && fits(i, j);
      row[count] = 0;
    }
  }
  return row[0] != 0;
}

}  // namespace orbitane::context
