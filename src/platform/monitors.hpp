#pragma once
// The monitors of the desktop, as rectangles of the virtual desktop (the coordinate space that
// window rectangles, captures and absolute pointer moves share).
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale_factor = 1.0F;  // device pixels per logical pixel
  bool primary = false;
};

class Monitors {
 public:
  Monitors() = default;
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;
  virtual ~Monitors() = default;

  // The monitors in the desktop's own order (the primary one first where the desktop says so).
  // May be empty. Error: the desktop cannot be reached (no display) or does not answer.
  // Safe to call from several threads at once.
  virtual Result<std::vector<Monitor>> list() = 0;
};

}  // namespace orbitane::platform
