#include "core/json.hpp"
#include "core/json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/utf8.hpp"

namespace orbitane {

std::string to_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The bytes of `w` that a JSON string escapes (below 0x20, '"', '\\'), as their high bits. Borrows
// may mark bytes above a marked one too, never below it: the lowest mark is always a true one.
inline std::uint64_t escapes_in(std::uint64_t w) {
  auto zero_in = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return ((w - kOnes * 0x20) & ~w & kHighs) | zero_in(w ^ (kOnes * '"')) | zero_in(w ^ (kOnes * '\\'));
}

// Writes the escaped bytes of [p, end) at w, valid UTF-8 taken as it is; returns the end written.
// At most six bytes are written for each byte read.
char* write_escaped(const unsigned char* p, const unsigned char* end, char* w) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < end) {
    // Eight bytes at a time: copied whole, kept up to the first that needs an escape.
    while (std::endian::native == std::endian::little && end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      std::memcpy(w, p, 8);
      const std::uint64_t marks = escapes_in(word);
      if (marks == 0) {
        p += 8;
        w += 8;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(marks) / 8);
      p += plain;
      w += plain;
      // Quotes and backslashes, the escapes texts are full of, without leaving the loop.
      if (*p != '"' && *p != '\\') break;
      w[0] = '\\';
      w[1] = static_cast<char>(*p++);
      w += 2;
    }
    if (p >= end) break;
    const unsigned char c = *p++;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *w++ = static_cast<char>(c);
      continue;
    }
    *w++ = '\\';
    switch (c) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '\b': *w++ = 'b'; break;
      case '\t': *w++ = 't'; break;
      case '\n': *w++ = 'n'; break;
      case '\f': *w++ = 'f'; break;
      case '\r': *w++ = 'r'; break;
      default:
        std::memcpy(w, "u00", 3);
        w[3] = kHex[c >> 4];
        w[4] = kHex[c & 15];
        w += 5;
    }
  }
  return w;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  std::string replaced;
  if (!utf8::is_valid(text)) {
    replaced = utf8::lossy(text);
    text = replaced;
  }
  // Pieces of a bounded size, each given room for its worst case (every byte six, the quotes, and
  // the eight bytes the copy may write past what it keeps) without reserving six times a long
  // text at once. A short text is one piece, quotes included.
  constexpr std::size_t kPiece = 4096;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  bool first = true;
  do {
    const auto* stop = p + std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - p));
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 6 * static_cast<std::size_t>(stop - p) + 10, [&](char* buf, std::size_t) {
      char* w = buf + at;
      if (first) *w++ = '"';
      w = write_escaped(p, stop, w);
      if (stop == end) *w++ = '"';
      return static_cast<std::size_t>(w - buf);
    });
    first = false;
    p = stop;
  } while (p < end);
}

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // A whole number below 10^15 is written by the library as its digits and ".0" (its shortest
  // form is the integer itself, and the library writes up to 15 digits before the point without
  // an exponent); integer digits are much cheaper to make.
  // Written in place: a row of numbers is mostly appends.
  const std::size_t at = out.size();
  if (v != 0 && std::fabs(v) < 1e15 && v == std::trunc(v)) {
    out.resize_and_overwrite(at + 24, [&](char* buf, std::size_t) {
      char* end = std::to_chars(buf + at, buf + at + 22, static_cast<std::int64_t>(v)).ptr;
      std::memcpy(end, ".0", 2);
      return static_cast<std::size_t>(end + 2 - buf);
    });
    return;
  }
  // Otherwise the library's own shortest form, so a number reads the same whichever way it was
  // written.
  out.resize_and_overwrite(at + 64, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(nlohmann::detail::to_chars(buf + at, buf + at + 64, v) - buf);
  });
}

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

std::string nesting_error_text(std::size_t max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (json_depth(text) > max_depth) return fail_text(nesting_error_text(max_depth));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail_text(e.what());
  }
}

Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth) {
  if (json_depth(text) > max_depth) return fail_text(nesting_error_text(max_depth));
  try {
    return OrderedJson::parse(text);
  } catch (const OrderedJson::exception& e) {
    return fail_text(e.what());
  }
}

std::string describe_json(const Json& v) {
  // Long strings are cut: the sender needs only their start to recognise them.
  constexpr std::size_t kQuotedMax = 48;
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() <= kQuotedMax) return fmt::format("string \"{}\"", s);
      return fmt::format("string \"{}...\"", s.substr(0, utf8::floor_boundary(s, kQuotedMax)));
    }
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "a value";
}

std::string json_type_mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

Json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The double nearest to the float's shortest decimal form is written back by the JSON writer as
  // that same short form, so 0.1f serialises as 0.1 rather than 0.10000000149011612.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  if (d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  return d;
}

}  // namespace orbitane
