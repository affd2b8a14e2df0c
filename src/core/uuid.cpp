/*
 * Builds random version-4 UUID text: one generator per thread, seeded on that thread's first call,
 * fills 16 bytes that are then printed as hex.
 */
#include "core/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace orbitane {

std::string uuid_v4() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Four bits of byte 6 become the version, and the top two of byte 8 become 10: 0xFF turns into
  // 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0xF];
  }
  return s;
}

}  // namespace orbitane
