/*
 * Manages the storage behind captured pictures and converts their pixels to RGBA in place.
 */
#include "platform/screen_pixels.hpp"

#include <algorithm>
#include <cstring>

namespace orbitane::platform {

PixelBytes& PixelBytes::operator=(const PixelBytes& o) {
  if (this == &o) return *this;
  // The copy is completed before anything is replaced, so a failed allocation leaves this object
  // as it was.
  PixelBytes copy(o.size_);
  if (o.size_) std::memcpy(copy.data_, o.data_, o.size_);
  return *this = std::move(copy);
}

PixelBytes& PixelBytes::operator=(PixelBytes&& o) noexcept {
  data_ = std::exchange(o.data_, nullptr);
  size_ = std::exchange(o.size_, 0);
  owner_ = std::move(o.owner_);
  return *this;
}

void PixelBytes::resize(std::size_t n) {
  if (n == size_) return;
  if (n == 0) {
    *this = PixelBytes();
    return;
  }
  std::shared_ptr<std::uint8_t[]> heap(new std::uint8_t[n]);
  // The old bytes must be copied before owner_ is replaced below, since that may free them.
  if (size_) std::memcpy(heap.get(), data_, std::min(n, size_));
  data_ = heap.get();
  size_ = n;
  owner_ = std::move(heap);
}

void PixelBytes::assign(std::size_t n, std::uint8_t value) {
  resize(n);
  if (n) std::memset(data_, value, n);
}

// Written as whole words so that the compiler turns the loop into vector code.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize")
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    // Assumes little-endian words: bytes 33 22 11 00 load as 0x00112233 and become 0xFF332211,
    // stored as 11 22 33 FF.
    p = (p & 0x0000FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16) | 0xFF000000u;
    std::memcpy(dst + i * 4, &p, 4);
  }
}
#pragma GCC pop_options

void to_rgba(RgbaImage& image) {
  // The order flag keeps a second call from swapping red and blue back.
  if (image.order == PixelOrder::rgba) return;
  bgrx_to_rgba(image.pixels.data(), image.pixels.data(), image.pixels.size() / 4);
  image.order = PixelOrder::rgba;
}

bool operator==(const PixelBytes& a, const PixelBytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace orbitane::platform
