#pragma once
// PNG files of RGBA images (libpng): 8 bits per channel, colour with alpha.
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/screen_pixels.hpp"

namespace orbitane::desktop {

// Encodes `image` to the open file (written from its current position; not closed). `zlib_level`
// 0 (stored) to 9 (smallest). Error: libpng's message, or the write error.
Status write_png(std::FILE* file, const platform::RgbaImage& image, int zlib_level);

// Reads a PNG file of any colour type into RGBA. Error: libpng's message or the open error.
Result<platform::RgbaImage> read_png(const std::filesystem::path& path);
// The same from PNG bytes held in memory.
Result<platform::RgbaImage> read_png_bytes(std::string_view bytes);

// Larger images are refused before their pixels are allocated (256 MiB of RGBA).
inline constexpr std::uint64_t kMaxPngPixels = 64ull << 20;

}  // namespace orbitane::desktop
