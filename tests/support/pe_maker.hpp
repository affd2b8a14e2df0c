#pragma once
// Crafted PE images for tests of the resource reader: a 64-bit image whose one section holds the
// resources given, numbered by type, name and language.
#include <cstdint>
#include <string>
#include <vector>

namespace orbitane::test {

struct PeResourceSpec {
  std::uint16_t type = 0;
  std::uint16_t name = 1;
  std::uint16_t language = 0x409;
  std::string data;
};

// An image with these resources (none: an image with no resource table at all).
std::string make_pe(const std::vector<PeResourceSpec>& resources);

// A VS_VERSIONINFO block whose fixed part carries the file version a.b.c.d.
std::string version_resource(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);

// An image with only a version resource for a.b.c.d.
std::string make_versioned_pe(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);

}  // namespace orbitane::test
