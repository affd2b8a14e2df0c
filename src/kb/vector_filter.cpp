/*
 * Turns filter text into a column, a comparison kind and an unquoted literal, and builds text
 * going the other way. parse_filter walks its input with one Parser cursor, stepping back only
 * when a leading "true" is not the whole filter. filter_literal and escape_like prepare raw text
 * for use in a filter; like_to_glob cuts a pattern into pieces and rewrites each in GLOB syntax.
 */
#include "kb/vector_filter.hpp"

#include <cctype>
#include <vector>

#include "core/utf8.hpp"

namespace orbitane::kb {
namespace {

// Every step keeps `i` at or below s.size(); keyword() relies on this, as its `s.size() - i` would
// wrap otherwise.
struct Parser {
  std::string_view s;
  std::size_t i = 0;

  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // `word` must be given in lower case, since only the input is lowered. The cursor moves only on
  // a whole-word match: "trueish" does not count as "true".
  bool keyword(std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
    std::size_t end = i + word.size();
    if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) return false;
    i = end;
    return true;
  }
  std::string identifier() {
    std::size_t start = i;
    if (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
      ++i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    }
    return std::string(s.substr(start, i - start));
  }
  // Reads from the opening quote past the closing one: 'it''s' gives it's, and '' gives an empty
  // text.
  Result<std::string> literal() {
    if (i >= s.size() || s[i] != '\'') return fail("Invalid filter: expected a quoted text at position {}", i);
    ++i;
    std::string out;
    for (;;) {
      if (i >= s.size()) return fail("Invalid filter: unterminated text");
      char c = s[i++];
      if (c == '\'') {
        if (i < s.size() && s[i] == '\'') {
          out.push_back('\'');
          ++i;
          continue;
        }
        return out;
      }
      out.push_back(c);
    }
  }
};

// One unit of a LIKE pattern: a literal character (its UTF-8 bytes) or a wildcard.
struct Piece {
  enum Kind { literal, any_run, any_one } kind;
  std::string_view bytes;
};

// The pieces are views into `p`, so the pattern must outlive the result.
std::vector<Piece> pieces_of(std::string_view p) {
  std::vector<Piece> out;
  std::size_t i = 0;
  // UTF-8 continuation bytes join the byte before them, so "_" later stands for a whole character.
  // The end is at least at + 1, so the loop advances even on a stray continuation byte.
  auto one_char = [&](std::size_t at) {
    std::size_t end = at + 1;
    while (end < p.size() && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) ++end;
    return end;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '%') { out.push_back({Piece::any_run, {}}); ++i; continue; }
    if (c == '_') { out.push_back({Piece::any_one, {}}); ++i; continue; }
    // A backslash that ends the pattern has nothing to escape and stays a literal backslash.
    if (c == '\\' && i + 1 < p.size()) ++i;  // the next character, whatever it is, literally
    std::size_t end = one_char(i);
    out.push_back({Piece::literal, p.substr(i, end - i)});
    i = end;
  }
  return out;
}

}  // namespace

Result<Filter> parse_filter(std::string_view text) {
  Parser p{text};
  Filter f;
  p.blanks();
  std::size_t start = p.i;
  if (p.keyword("true")) {
    p.blanks();
    if (p.i == text.size()) return f;
    // More text follows, so "true" may be a column name, as in true = 'x'; reread it from the
    // start as an identifier.
    p.i = start;
  }
  f.column = p.identifier();
  if (f.column.empty()) return fail("Invalid filter: expected a column name at position {}", p.i);
  p.blanks();
  if (p.i < text.size() && text[p.i] == '=') {
    ++p.i;
    f.kind = Filter::Kind::equals;
  } else if (p.keyword("like")) {
    f.kind = Filter::Kind::like;
  } else {
    return fail("Invalid filter: expected = or LIKE at position {}", p.i);
  }
  p.blanks();
  auto lit = p.literal();
  if (!lit) return std::unexpected(lit.error());
  f.literal = std::move(*lit);
  p.blanks();
  // Without this check, a = 'b' followed by more conditions would be accepted with the rest
  // ignored.
  if (p.i != text.size()) return fail("Invalid filter: unexpected text at position {}", p.i);
  return f;
}

std::string filter_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string like_to_glob(std::string_view pattern) {
  std::string out;
  for (const Piece& piece : pieces_of(pattern)) {
    switch (piece.kind) {
      case Piece::any_run: out.push_back('*'); break;
      case Piece::any_one: out.push_back('?'); break;
      case Piece::literal:
        // These characters are special in GLOB but plain in LIKE, so a one-character class makes
        // them literal: the pattern 50\%*_ becomes 50%[*]?.
        if (piece.bytes == "*" || piece.bytes == "?" || piece.bytes == "[") {
          out.push_back('[');
          out.append(piece.bytes);
          out.push_back(']');
        } else {
          out.append(piece.bytes);
        }
        break;
    }
  }
  return out;
}

}  // namespace orbitane::kb
