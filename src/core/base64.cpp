/*
 * Converts between raw bytes and padded base64 text. The decoder accepts just the one canonical
 * text for a byte string, refusing missing padding and stray low bits, and its errors about
 * symbols and padding name the offset. The encoder pads with "=" and leaves unused bits zero, so
 * decode_strict accepts what it produces.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace orbitane::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Bytes outside it, "=" included, map to -1.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

Result<std::string> decode_strict(std::string_view text) {
  // Guarantees four characters in every block, so the inner loops need no bounds checks. Empty
  // text decodes to an empty string.
  if (text.size() % 4 != 0) return fail("Invalid input length {}.", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t block = 0; block < text.size(); block += 4) {
    const bool last = block + 4 == text.size();
    std::uint32_t bits = 0;
    int symbols = 0;
    for (std::size_t i = block; i < block + 4; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        // Padding: only in the last block, only in its last two places, and nothing but "=" after it.
        if (!last || i - block < 2) return fail("Invalid padding at offset {}.", i);
        // "TQ=A" fails here at offset 3.
        for (std::size_t j = i; j < block + 4; ++j) {
          if (text[j] != '=') return fail("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[j]), j);
        }
        break;
      }
      const int v = kTable[c];
      if (v < 0) return fail("Invalid symbol {}, offset {}.", c, i);
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      ++symbols;
    }
    const std::size_t last_symbol = block + static_cast<std::size_t>(symbols) - 1;
    // Padding in the first two places was refused above, so the count is 2, 3 or 4.
    switch (symbols) {
      case 4:
        out += static_cast<char>(bits >> 16);
        out += static_cast<char>((bits >> 8) & 0xFF);
        out += static_cast<char>(bits & 0xFF);
        break;
      case 3:  // 18 bits for two bytes: the low two must be zero
        // "TWE=" decodes to "Ma". "TWF=" would give the same bytes but leaves a low bit set, so it
        // is refused.
        if (bits & 0x3) return fail("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last_symbol]), last_symbol);
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>((bits >> 2) & 0xFF);
        break;
      case 2:  // 12 bits for one byte: the low four must be zero
        // "TQ==" holds 19 and 16, so bits is 1232, and shifting right by 4 gives 77, the letter
        // "M". "TR==" leaves a low bit set and is refused.
        if (bits & 0xF) return fail("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last_symbol]), last_symbol);
        out += static_cast<char>(bits >> 4);
        break;
    }
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes above 0x7F from sign-extending into the neighbouring
  // bits.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // Takes six bits at a time from the top: "Man" becomes "TWFu".
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[v >> shift & 63]);
  }
  // One or two bytes remain: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace orbitane::base64
