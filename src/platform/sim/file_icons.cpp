#include "platform/sim/file_icons.hpp"

#include <fstream>
#include <string>

namespace orbitane::platform {
namespace {

// A 1 x 1 opaque white PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xff, 0xff, 0xff, 0x3f, 0x00, 0x05, 0xfe, 0x02, 0xfe, 0xa7, 0x35, 0x81,
    0x84, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

Status write(const std::filesystem::path& png) {
  std::ofstream out(png, std::ios::binary);
  out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  if (!out) return fail_text("cannot write " + png.string());
  return {};
}

}  // namespace

Status SimFileIcons::write_type_icon(const std::filesystem::path& file, int size, const std::filesystem::path& png) {
  if (auto st = record("type_icon " + file.string() + " " + std::to_string(size), "type_icon", file.string()); !st) return st;
  return write(png);
}

Status SimFileIcons::write_named_icon(std::string_view name, int size, const std::filesystem::path& png) {
  if (auto st = record("named_icon " + std::string(name) + " " + std::to_string(size), "named_icon", name); !st) return st;
  return write(png);
}

Status SimFileIcons::write_image_icon(std::string_view image, int size, const std::filesystem::path& png) {
  if (auto st = record("image_icon " + std::to_string(image.size()) + " " + std::to_string(size), "image_icon"); !st) return st;
  return write(png);
}

std::shared_ptr<SimFileIcons> make_sim_file_icons() { return std::make_shared<SimFileIcons>(); }

}  // namespace orbitane::platform
