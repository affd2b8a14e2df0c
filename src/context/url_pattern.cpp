/*
 * Splits URLs into parts and tests them against compiled patterns. parse_url yields views into the
 * caller's text, so that text must outlive the UrlParts. UrlPattern::compile stores a lower-cased
 * scheme and host labels next to path segments as written, and matches() compares scheme, host,
 * port and path in that order, giving up at the first mismatch. glob_match handles a single label,
 * segment or name, and match_components lines up whole sequences of them.
 */
#include "context/url_pattern.hpp"

#include <array>
#include <charconv>

namespace orbitane::context {
namespace {

// Folds ASCII letters whatever the locale; other bytes, such as those of UTF-8 sequences, pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool valid_host(std::string_view h, bool bracketed) {
  if (h.empty()) return false;
  for (char c : h) {
    bool ok = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || (bracketed && c == ':');
    if (!ok) return false;
  }
  return true;
}

std::optional<unsigned> port_number(std::string_view p) {
  // Five digits bound the value before parsing. Leading zeros within that length are accepted:
  // "00080" is 80.
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end check refuses trailing characters as in "80a", and the range check refuses "65536".
  if (ec != std::errc() || end != p.data() + p.size() || v > 65535) return std::nullopt;
  return v;
}

unsigned default_port(std::string_view scheme) {
  if (same_ci(scheme, "http") || same_ci(scheme, "ws")) return 80;
  if (same_ci(scheme, "https") || same_ci(scheme, "wss")) return 443;
  // Zero stands for a scheme with no known default; UrlPattern::matches relies on it.
  return 0;
}

// "." and ".." segments, spelled out or percent-encoded, are refused: what they name depends on
// who resolves them.
bool dot_segment(std::string_view seg) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < seg.size();) {
    if (seg[i] == '.') {
      ++dots;
      ++i;
    } else if (i + 2 < seg.size() && seg[i] == '%' && seg[i + 1] == '2' && lower(seg[i + 2]) == 'e') {
      ++dots;
      i += 3;
    } else {
      return false;
    }
  }
  // ".%2E" counts two dots and is refused. An empty segment counts none and "..." counts three, so
  // both pass.
  return dots == 1 || dots == 2;
}

// Hands each piece to `each` until that returns false. Empty pieces are included: "a//b" gives
// three pieces and an empty string gives one.
template <class Each>
void split(std::string_view s, char sep, Each&& each) {
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (!each(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start))) return;
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

constexpr std::size_t kMaxSegments = 64;

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool fold_case) noexcept {
  // Iterative match with one backtrack point: the last `*` seen.
  auto eq = [fold_case](char a, char b) { return fold_case ? lower(a) == lower(b) : a == b; };
  std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first and remembers where to resume. Only the latest star
      // is needed, because whatever an earlier one could additionally take, the later one can take
      // instead.
      star = p++;
      mark = s;
    } else if (p < pattern.size() && eq(pattern[p], text[s])) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character and matching restarts behind it. For
      // "*.txt" against "a.b.txt", the try at the first dot fails on "b", and mark moves on to the
      // second dot.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the match holds only if nothing but stars was left in the pattern.
  return p == pattern.size();
}

std::optional<UrlParts> parse_url(std::string_view url) noexcept {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return std::nullopt;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts out;
  out.scheme = url.substr(0, colon);
  if (!valid_scheme(out.scheme)) return std::nullopt;
  std::string_view after = url.substr(colon + 1);
  if (!after.starts_with("//")) {
    // The rest is kept whole, with any query or fragment, and its segments are not checked for
    // dots.
    out.rest = after;
    return out;
  }
  after.remove_prefix(2);
  out.has_host = true;
  std::size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  // Only the authority is searched; an "@" in a path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view hostport = authority;
  bool bracketed = false;
  // Brackets come before the search for a port colon because the address holds colons itself:
  // "[::1]:80" gives host "::1" and port "80".
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = hostport.substr(1, close - 1);
    bracketed = true;
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && hostport[0] != ':') return std::nullopt;
    if (!hostport.empty()) out.port = hostport.substr(1);
  } else {
    std::size_t pc = hostport.find(':');
    out.host = hostport.substr(0, pc);
    if (pc != std::string_view::npos) out.port = hostport.substr(pc + 1);
  }
  if (!valid_host(out.host, bracketed)) return std::nullopt;
  if (!out.port.empty() && !port_number(out.port)) return std::nullopt;
  std::size_t q = tail.find_first_of("?#");
  out.path = tail.substr(0, q);
  // Guarantees a leading slash, which the substr(1) below and the one in UrlPattern::matches
  // depend on.
  if (out.path.empty()) out.path = "/";
  bool bad = false;
  split(out.path.substr(1), '/', [&](std::string_view seg) {
    if (dot_segment(seg)) bad = true;
    return !bad;
  });
  if (bad) return std::nullopt;
  return out;
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  UrlPattern p;
  p.text_ = std::string(pattern);
  std::size_t colon = pattern.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = pattern.substr(0, colon);
  if (!valid_scheme(scheme)) return std::nullopt;
  for (char c : scheme) p.scheme_ += lower(c);
  std::string_view after = pattern.substr(colon + 1);
  if (!after.starts_with("//")) {
    p.rest_ = std::string(after);
    return p;
  }
  after.remove_prefix(2);
  p.has_host_ = true;
  std::size_t slash = after.find('/');
  // Cutting at the slash first keeps a colon in the path from being taken for the port's.
  std::string_view hostport = after.substr(0, slash);
  std::size_t pc = hostport.find(':');
  std::string_view host = hostport.substr(0, pc);
  if (host.empty()) return std::nullopt;
  if (host == "*" || host == "**") {
    p.any_host_ = true;
  } else {
    bool ok = true;
    split(host, '.', [&](std::string_view label) {
      // Refuses "a..b" as well as a leading or trailing dot in the host.
      if (label.empty()) ok = false;
      std::string l;
      for (char c : label) l += lower(c);
      p.host_labels_.push_back(std::move(l));
      return ok;
    });
    if (!ok) return std::nullopt;
  }
  if (pc != std::string_view::npos) {
    std::string_view port = hostport.substr(pc + 1);
    if (port == "*") {
      p.port_kind_ = Port::any;
    } else if (auto n = port_number(port)) {
      p.port_kind_ = Port::number;
      p.port_ = *n;
    } else {
      return std::nullopt;
    }
  }
  // A pattern that ends at its host ("http://*") leaves port and path free.
  if (slash == std::string_view::npos && pc == std::string_view::npos) p.port_kind_ = Port::any;
  if (slash != std::string_view::npos) {
    p.any_path_ = false;
    split(after.substr(slash + 1), '/', [&](std::string_view seg) {
      p.path_segments_.emplace_back(seg);
      return true;
    });
    // A lone "**" admits any path, so matches() can skip splitting it.
    if (p.path_segments_.size() == 1 && p.path_segments_[0] == "**") p.any_path_ = true;
  }
  return p;
}

bool UrlPattern::matches(const UrlParts& url) const noexcept {
  if (!same_ci(url.scheme, scheme_)) return false;
  if (url.has_host != has_host_) return false;
  // Compares the rest with regard to case, unlike scheme and host.
  if (!has_host_) return glob_match(rest_, url.rest);
  if (!any_host_) {
    std::size_t i = 0;
    bool ok = true;
    split(url.host, '.', [&](std::string_view label) {
      ok = i < host_labels_.size() && glob_match(host_labels_[i], label, true);
      ++i;
      return ok;
    });
    // A host with too few labels can pass each label test, so the count must agree as well: "a.b"
    // fits the first two labels of "a.*.c" but stops short of the third.
    if (!ok || i != host_labels_.size()) return false;
  }
  const unsigned given = url.port.empty() ? default_port(url.scheme) : port_number(url.port).value_or(0);
  switch (port_kind_) {
    case Port::any:
      break;
    case Port::default_only:
      if (!url.port.empty() && given != default_port(url.scheme)) return false;
      break;
    case Port::number:
      // Without the zero test, a pattern for port 0 would match a URL with no port whose scheme
      // has no known default.
      if (given != port_ || given == 0) return false;
      break;
  }
  if (any_path_) return true;
  std::array<std::string_view, kMaxSegments> segs;
  std::size_t n = 0;
  bool fits = true;
  split(url.path.substr(1), '/', [&](std::string_view s) {
    // The array holds kMaxSegments views; one segment more ends the split and the result is no
    // match.
    if (n == segs.size()) return fits = false;
    segs[n++] = s;
    return true;
  });
  return fits && match_components(
                     path_segments_.size(), n, [&](std::size_t i) { return path_segments_[i] == "**"; },
                     [&](std::size_t i, std::size_t j) { return glob_match(path_segments_[i], segs[j]); });
}

bool UrlPattern::matches(std::string_view url) const noexcept {
  auto parts = parse_url(url);
  return parts && matches(*parts);
}

}  // namespace orbitane::context
