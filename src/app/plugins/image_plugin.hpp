#pragma once
// The image plug-in's commands ("plugin:image|…"): RGBA images kept as resources of the page that
// made them, from pixels, PNG bytes or a PNG file; and the images other commands take (a window's
// icon) given as such a resource, PNG bytes or a path.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/plugins/resources.hpp"
#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/screen_pixels.hpp"

namespace orbitane::app::plugins {

struct ImageResource final : Resource {
  explicit ImageResource(platform::RgbaImage i) : image(std::move(i)) {}
  platform::RgbaImage image;
};

// `rgba` must hold width × height pixels of 4 bytes: "image data does not match its size" otherwise.
Result<std::uint32_t> image_new(Resources& r, std::string_view window, std::string rgba, std::uint32_t width,
                                std::uint32_t height);
Result<std::uint32_t> image_from_bytes(Resources& r, std::string_view window, std::string_view png);
Result<std::uint32_t> image_from_path(Resources& r, std::string_view window, std::string_view path);
Result<Bytes> image_rgba(const Resources& r, std::string_view window, std::uint32_t rid);
Result<Json> image_size(const Resources& r, std::string_view window, std::uint32_t rid);

// An image argument: a resource id, a list of PNG bytes, or a path to a PNG file.
Result<platform::RgbaImage> image_of(const Resources& r, std::string_view window, const Json& value);

}  // namespace orbitane::app::plugins
