#pragma once
// What the screen shows, read back as pixels.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace orbitane::platform {

// The bytes of a picture. Owns them: on the heap, or in memory a platform service lent (a buffer
// shared with the display server, given back when the bytes go). New bytes are left uninitialised:
// a capture writes every byte anyway, and clearing 8 MB first would cost as much as reading the
// screen. Copies are deep; moves are cheap. Not thread-safe.
class PixelBytes {
 public:
  PixelBytes() = default;
  explicit PixelBytes(std::size_t n) { resize(n); }
  PixelBytes(std::size_t n, std::uint8_t value) { assign(n, value); }
  // Takes `size` bytes at `data`, kept alive by `owner` (released when these bytes go).
  PixelBytes(std::uint8_t* data, std::size_t size, std::shared_ptr<void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}
  PixelBytes(const PixelBytes& o) { *this = o; }
  PixelBytes& operator=(const PixelBytes& o);
  PixelBytes(PixelBytes&& o) noexcept { *this = std::move(o); }
  PixelBytes& operator=(PixelBytes&& o) noexcept;

  // Makes it n bytes long: the first min(n, size()) keep their value, the rest are uninitialised.
  void resize(std::size_t n);
  void assign(std::size_t n, std::uint8_t value);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  friend bool operator==(const PixelBytes& a, const PixelBytes& b);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<void> owner_;
};

// The order of the four bytes of a pixel.
enum class PixelOrder : std::uint8_t {
  rgba,  // red, green, blue, alpha
  bgrx,  // blue, green, red and a byte that means nothing: the pixel is opaque (a display's own)
};

// 8-bit pixels of four bytes, RGBA unless `order` says otherwise; rows top to bottom without
// padding: pixel (x, y) starts at (y * width + x) * 4.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes pixels;
  PixelOrder order = PixelOrder::rgba;
};

// `n` BGRX pixels at `src` as opaque RGBA at `dst` (which may be `src`).
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
// Makes the image RGBA, converting it where it lies when it is in another order.
void to_rgba(RgbaImage& image);

class ScreenPixels {
 public:
  ScreenPixels() = default;
  ScreenPixels(const ScreenPixels&) = delete;
  ScreenPixels& operator=(const ScreenPixels&) = delete;
  virtual ~ScreenPixels() = default;

  // The pixels of the virtual-desktop rectangle (x, y, width, height) as they are on screen now
  // (whatever window lies on top). The image always has the rectangle's size: parts outside every
  // screen come back as transparent black (0, 0, 0, 0); pixels on screen are opaque. A rectangle
  // wholly on screen may come in the display's own order (BGRX), untouched, which saves a pass
  // over the picture for a reader that takes that order (to_rgba() for one that does not). A zero
  // width or height gives an empty image. Error: the desktop cannot be reached or refuses the
  // read. Safe to call from several threads at once; the caller owns the image.
  virtual Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace orbitane::platform
