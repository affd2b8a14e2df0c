#pragma once
// The pixel pattern the X11 probe paints: each pixel's colour tells its position in the window
// (red and green the low bits of x and y, blue the high bits), so a capture that is off by one
// pixel or reads another window shows it.
#include <cstdint>

namespace orbitane::test {

struct ProbeRgb {
  std::uint8_t r, g, b;
  friend bool operator==(const ProbeRgb&, const ProbeRgb&) = default;
};

constexpr ProbeRgb probe_pixel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y & 0xFF),
          static_cast<std::uint8_t>(0x40 | ((x >> 8) & 0x7) << 3 | ((y >> 8) & 0x7))};
}

}  // namespace orbitane::test
