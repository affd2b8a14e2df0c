#pragma once
// Comparing secrets (keys, tokens) without leaking through timing how much of a guess was right.
#include <cstddef>
#include <string_view>

namespace orbitane {

inline bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace orbitane
