/*
 * Validates, repairs, measures and splits UTF-8 text. Most functions walk the bytes with the
 * file-local next, so they agree on where a malformed sequence ends and treat it as one unit.
 * is_valid applies the same rules in a loop of its own, so a change to either must be made in
 * both. append is the way back from code points to bytes, and to_lower takes non-ASCII text
 * through UTF-16 and ICU. The functions returning string views point into the caller's text, which
 * must outlive them.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace orbitane::utf8 {
namespace {

// Decodes one scalar value at s[i]; returns bytes consumed (>= 1) and sets ok=false on an invalid
// sequence, in which case the consumed length is the maximal invalid subpart.
std::size_t next(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  ok = true;
  if (c < 0x80) { cp = c; return 1; }
  std::size_t need;
  char32_t v;
  // The range allowed for the next byte. The lead bytes E0, ED, F0 and F4 narrow it for the second
  // byte, which shuts out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) { need = 1; v = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else { ok = false; cp = 0xFFFD; return 1; }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char d = b(i + k);
    if (d < lo || d > hi) break;
    // The narrowed range applies to the second byte only.
    lo = 0x80; hi = 0xBF;
    // Each byte adds six bits: for E2 82 AC, `v` goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (d & 0x3F);
  }
  // The byte that did not fit is not counted, so the next call starts on it. E2 82 41 consumes two
  // bytes as one bad unit, and the 41 is then read as "A".
  if (k <= need) { ok = false; cp = 0xFFFD; return k; }
  cp = v;
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view s) {
  // The same rules as next(), checked in place: this runs over whole files.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    while (end - p >= 8) {  // runs of ASCII, eight bytes at a time
      std::uint64_t word;
      // Copying avoids an unaligned read. The mask tests the top bit of all eight bytes, so byte
      // order does not matter.
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The loop above may have used up the text, and *p must not be read then.
    if (p >= end) break;
    unsigned char c = *p;
    auto cont = [](unsigned char d) { return (d & 0xC0) == 0x80; };
    if (c < 0x80) {
      ++p;
    } else if (c < 0xC2) {
      return false;
    } else if (c < 0xE0) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return false;  // overlong, surrogate
      p += 3;
    } else if (c < 0xF5) {
      if (end - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return false;  // overlong, above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// `cp` must be a Unicode scalar value, as only its size is looked at. U+00E9 gives C3 A9: 0xE9 >>
// 6 is 3, and its low six bits are 0x29.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  // Only a starting size, since one bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp; bool ok;
    std::size_t n = next(s, i, cp, ok);
    if (ok) out.append(s.substr(i, n)); else append(out, 0xFFFD);
    i += n;
  }
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so this is always enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp; bool ok;
    // `ok` can be ignored because next sets `cp` to U+FFFD for a bad sequence.
    i += next(s, i, cp, ok);
    out += cp;
  }
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append(out, c);
  return out;
}

// Counts code points, not bytes or visible characters, and gives the same number as
// decode(s).size().
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp; bool ok;
    i += next(s, i, cp, ok);
  }
  return n;
}

// `n` counts code points, so the cut never falls inside a valid sequence. A shorter text comes
// back whole.
std::string_view prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp; bool ok;
    i += next(s, i, cp, ok);
  }
  return s.substr(0, i);
}

// Moves a byte position back to the start of its character: in "a" followed by C3 A9, position 2
// becomes 1. A position at or past the end gives the size, which also keeps s[pos] in range.
std::size_t floor_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_space(std::string_view s) {
  // `begin` equal to the size means that nothing to keep has been found yet; a real start is
  // always smaller.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp; bool ok;
    std::size_t n = next(s, i, cp, ok);
    // Malformed bytes count as text and are kept.
    if (!ok || !is_space(cp)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // From here on each ICU failure returns this repaired copy in its original case.
  const std::string valid = lossy(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  // Called without a buffer just to learn the length. ICU reports that as an overflow, so `err` is
  // cleared before the real conversion.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &err);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  // Lower-casing grows a text by at most three times.
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), units, "", &err);
  if (U_FAILURE(err)) return valid;
  // One UTF-16 unit needs at most three bytes; the surplus is cut off below.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t bytes = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(), n, &err);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that the walk is between words, so a run of spaces yields no empty word.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp; bool ok;
    std::size_t n = next(s, i, cp, ok);
    if (ok && is_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // The last word has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace orbitane::utf8
