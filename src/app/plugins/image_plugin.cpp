/*
 * Turns pixels, PNG bytes or a PNG file into an image stored under a resource id, and reads such
 * images back. The three makers end in keep, which wraps the image and files it under the calling
 * window; later calls need that same window and id. image_of serves commands that take an image
 * argument and gives them an image of their own, so closing the resource afterwards does not
 * affect them.
 */
#include "app/plugins/image_plugin.hpp"

#include <cstring>

#include "desktop/png.hpp"

namespace orbitane::app::plugins {
namespace {

// Copies size and pixels into separate storage, so the resource keeps its image and can be used
// again.
platform::RgbaImage copy_of(const platform::RgbaImage& i) {
  platform::RgbaImage out;
  out.width = i.width;
  out.height = i.height;
  out.pixels.resize(i.pixels.size());
  std::memcpy(out.pixels.data(), i.pixels.data(), i.pixels.size());
  return out;
}

std::uint32_t keep(Resources& r, std::string_view window, platform::RgbaImage image) {
  return r.add(window, std::make_shared<ImageResource>(std::move(image)));
}

}  // namespace

Result<std::uint32_t> image_new(Resources& r, std::string_view window, std::string rgba, std::uint32_t width,
                                std::uint32_t height) {
  // The product is taken in 64 bits: in 32 bits, 65536 × 65536 would come out as 0. The pixel
  // limit is tested before the factor 4 is applied. A 2 × 3 image needs exactly 24 bytes.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > desktop::kMaxPngPixels ||
      rgba.size() != std::uint64_t{width} * height * 4) {
    return fail_text("image data does not match its size");
  }
  platform::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(rgba.size());
  std::memcpy(image.pixels.data(), rgba.data(), rgba.size());
  return keep(r, window, std::move(image));
}

Result<std::uint32_t> image_from_bytes(Resources& r, std::string_view window, std::string_view png) {
  auto image = desktop::read_png_bytes(png);
  if (!image) return fail("cannot read the image: {}", image.error());
  return keep(r, window, std::move(*image));
}

Result<std::uint32_t> image_from_path(Resources& r, std::string_view window, std::string_view path) {
  auto image = desktop::read_png(std::string(path));
  if (!image) return fail("cannot read the image {}: {}", path, image.error());
  return keep(r, window, std::move(*image));
}

Result<Bytes> image_rgba(const Resources& r, std::string_view window, std::uint32_t rid) {
  // The shared pointer keeps the pixels alive while they are copied, even if another thread closes
  // the id meanwhile.
  auto image = r.get<ImageResource>(window, rid);
  if (!image) return std::unexpected(image.error());
  const auto& px = (*image)->image.pixels;
  return Bytes{std::string(reinterpret_cast<const char*>(px.data()), px.size())};
}

Result<Json> image_size(const Resources& r, std::string_view window, std::uint32_t rid) {
  auto image = r.get<ImageResource>(window, rid);
  if (!image) return std::unexpected(image.error());
  return Json{{"width", (*image)->image.width}, {"height", (*image)->image.height}};
}

Result<platform::RgbaImage> image_of(const Resources& r, std::string_view window, const Json& value) {
  if (value.is_number_unsigned()) {
    const auto rid = value.get<std::uint64_t>();
    // Checked before narrowing, since 4294967297 would become 1 and could name a real resource.
    // The refusal names id 0, as the text function takes 32 bits only.
    if (rid > UINT32_MAX) return fail_text(Resources::invalid_text(0));
    auto image = r.get<ImageResource>(window, static_cast<std::uint32_t>(rid));
    if (!image) return std::unexpected(image.error());
    return copy_of((*image)->image);
  }
  if (value.is_string()) {
    auto image = desktop::read_png(value.get<std::string>());
    if (!image) return fail("cannot read the image {}: {}", value.get<std::string>(), image.error());
    return image;
  }
  if (value.is_array()) {
    std::string bytes;
    bytes.reserve(value.size());
    for (const auto& b : value) {
      // One element outside 0 to 255 (256, -1, 1.5) refuses the whole list, rather than being cut
      // down to a byte.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail_text("an image is a resource id, PNG bytes or a path");
      bytes += static_cast<char>(b.get<std::uint64_t>());
    }
    auto image = desktop::read_png_bytes(bytes);
    if (!image) return fail("cannot read the image: {}", image.error());
    return image;
  }
  return fail_text("an image is a resource id, PNG bytes or a path");
}

}  // namespace orbitane::app::plugins
