#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;
using Buffer = x11::Connection::ShmBuffer;

constexpr std::size_t kIdleBuffersKept = 2;
constexpr std::uint32_t kStrips = 16;
// Threads that convert a large capture: together they keep up with the server's copy.
constexpr std::size_t kConverters = 4;

// 32-bit pixels with blue in the low byte (what every common X server uses for depth 24 and 32)
// become RGBA in memory; the pad byte of a depth-24 pixel is not alpha, so alpha is set opaque.
// Written as whole words so that the compiler turns the loop into vector code.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize")
void bgrx_to_rgba(const std::uint32_t* src, std::uint32_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t p = src[i];
    dst[i] = (p & 0x0000FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16) | 0xFF000000u;
  }
}
#pragma GCC pop_options

bool bgrx_layout(const x11::Connection& x) {
  return x.bits_per_pixel == 32 && x.red_mask == 0xFF0000u && x.green_mask == 0xFF00u && x.blue_mask == 0xFFu;
}

void destroy(x11::Connection* x, const Buffer& b) {
  if (x) xcb_shm_detach(x->c, b.seg);
  ::munmap(b.addr, b.size);
}

Result<Buffer> make_buffer(x11::Connection& x, std::size_t bytes) {
  std::size_t size = (bytes + 0xFFFFF) & ~std::size_t{0xFFFFF};  // whole MiB: fewer new buffers
  int fd = ::memfd_create("orbitane-capture", MFD_CLOEXEC);
  if (fd < 0) return fail("cannot make a capture buffer: {}", std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int e = errno;
    ::close(fd);
    return fail("cannot make a capture buffer: {}", std::strerror(e));
  }
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    return fail("cannot make a capture buffer: {}", std::strerror(e));
  }
  std::uint32_t seg = xcb_generate_id(x.c);
  // xcb passes the descriptor to the server and closes it.
  auto cookie = xcb_shm_attach_fd_checked(x.c, seg, fd, 0);
  if (Reply<xcb_generic_error_t> err{xcb_request_check(x.c, cookie)}) {
    ::munmap(addr, size);
    return fail("the display refused the capture buffer: {}", x11::error_text(*err));
  }
  return Buffer{seg, addr, size};
}

// A buffer of at least `bytes`, held by the returned owner: when the last holder lets go it goes
// back to the connection's idle ones (or away, when enough are idle or the connection is gone).
Result<std::shared_ptr<Buffer>> take_buffer(const std::shared_ptr<x11::Connection>& conn, std::size_t bytes) {
  x11::Connection& x = *conn;
  std::optional<Buffer> found;
  {
    std::lock_guard lk(x.shm_mu);
    auto best = x.idle_shm.end();
    for (auto it = x.idle_shm.begin(); it != x.idle_shm.end(); ++it) {
      if (it->size >= bytes && (best == x.idle_shm.end() || it->size < best->size)) best = it;
    }
    if (best != x.idle_shm.end()) {
      found = *best;
      x.idle_shm.erase(best);
    }
  }
  if (!found) {
    auto made = make_buffer(x, bytes);
    if (!made) return fail_text(made.error());
    found = *made;
  }
  std::weak_ptr<x11::Connection> weak = conn;
  return std::shared_ptr<Buffer>(new Buffer(*found), [weak](Buffer* b) {
    if (auto c = weak.lock()) {
      std::lock_guard lk(c->shm_mu);
      if (!c->broken() && c->idle_shm.size() < kIdleBuffersKept) {
        c->idle_shm.push_back(*b);
      } else {
        destroy(c.get(), *b);
      }
    } else {
      destroy(nullptr, *b);
    }
    delete b;
  });
}

struct Target {
  std::uint8_t* pixels;  // where pixel (0, 0) of the read rectangle goes
  std::size_t stride;    // bytes from one row to the next there
};

// Reads the on-screen rectangle through a shared buffer and writes it as RGBA to `out`. The
// rectangle is asked for in strips, all at once: while the server fills the next strip, the last
// one is converted. A large one is converted by several threads, as one cannot keep up with the
// server.
Status read_shared(x11::Connection& x, const Buffer& buf, std::int16_t sx, std::int16_t sy, std::uint16_t w,
                   std::uint16_t h, Target out) {
  std::size_t row = std::size_t{w} * 4;
  std::uint32_t per = std::max<std::uint32_t>(16, (h + kStrips - 1) / kStrips);
  std::vector<std::pair<xcb_shm_get_image_cookie_t, std::uint32_t>> strips;
  for (std::uint32_t r0 = 0; r0 < h; r0 += per) {
    auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(per, h - r0));
    strips.emplace_back(xcb_shm_get_image(x.c, x.root, sx, static_cast<std::int16_t>(sy + r0), w, n, ~0u,
                                          XCB_IMAGE_FORMAT_Z_PIXMAP, buf.seg, static_cast<std::uint32_t>(r0 * row)),
                        r0);
  }
  xcb_flush(x.c);
  // Takes the replies of every `step`-th strip from `first` on (every one, also after a failure)
  // and converts those strips.
  auto take = [&](std::size_t first, std::size_t step) -> Status {
    Status result;
    for (std::size_t i = first; i < strips.size(); i += step) {
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(x.c, strips[i].first, &err));
      if (err) {
        if (result) result = fail("the display refused to give its pixels: {}", x11::error_text(*err));
        std::free(err);
        continue;
      }
      if (!r) {
        if (result) result = fail_text("the display connection broke");
        continue;
      }
      if (!result) continue;
      std::uint32_t r0 = strips[i].second;
      std::uint32_t n = std::min<std::uint32_t>(per, h - r0);
      const auto* base = static_cast<const std::uint8_t*>(buf.addr) + r0 * row;
      for (std::uint32_t k = 0; k < n; ++k) {
        bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(base + k * row),
                     reinterpret_cast<std::uint32_t*>(out.pixels + (r0 + k) * out.stride), w);
      }
    }
    return result;
  };
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kConverters);
  if (strips.size() < 2 * threads || row * h < (4u << 20)) return take(0, 1);
  std::vector<Status> results(threads);
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back([&, t] { results[t] = take(t, threads); });
  results[0] = take(0, threads);
  for (auto& th : helpers) th.join();
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// The same over the connection itself, for a display without shared memory: strips that fit one
// reply each.
Status read_sent(x11::Connection& x, std::int16_t sx, std::int16_t sy, std::uint16_t w, std::uint16_t h, Target out) {
  std::size_t row = std::size_t{w} * 4;
  auto rows_per = static_cast<std::uint32_t>(std::max<std::size_t>(1, (16u << 20) / row));
  for (std::uint32_t r0 = 0; r0 < h; r0 += rows_per) {
    auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(rows_per, h - r0));
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        x.c, xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, sx, static_cast<std::int16_t>(sy + r0), w, n, ~0u),
        &err));
    if (err) {
      std::string why = x11::error_text(*err);
      std::free(err);
      return fail("the display refused to give its pixels: {}", why);
    }
    if (!img) return fail_text("the display connection broke");
    if (static_cast<std::size_t>(xcb_get_image_data_length(img.get())) < row * n) {
      return fail_text("the display gave fewer pixels than asked for");
    }
    const std::uint8_t* data = xcb_get_image_data(img.get());
    for (std::uint32_t k = 0; k < n; ++k) {
      bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(data + k * row),
                   reinterpret_cast<std::uint32_t*>(out.pixels + (r0 + k) * out.stride), w);
    }
  }
  return {};
}

class X11ScreenPixels final : public ScreenPixels {
 public:
  explicit X11ScreenPixels(std::shared_ptr<X11Display> d) : display_(std::move(d)) {}

  Result<RgbaImage> capture(std::int32_t x0, std::int32_t y0, std::uint32_t width, std::uint32_t height) override {
    auto conn = display_->connection();
    if (!conn) return fail_text(conn.error());
    x11::Connection& x = **conn;
    if (!bgrx_layout(x)) return fail("the screen's pixel format ({} bits per pixel) cannot be read", x.bits_per_pixel);
    RgbaImage out;
    out.width = width;
    out.height = height;
    if (width == 0 || height == 0) return out;
    std::size_t bytes = std::size_t{width} * height * 4;
    if (bytes / 4 / width != height) return fail_text("the capture is too large");
    // The part on the screen, in 64 bits so no edge can overflow.
    std::int64_t left = std::max<std::int64_t>(x0, 0);
    std::int64_t top = std::max<std::int64_t>(y0, 0);
    std::int64_t right = std::min<std::int64_t>(std::int64_t{x0} + width, x.screen->width_in_pixels);
    std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y0} + height, x.screen->height_in_pixels);
    bool whole = left == x0 && top == y0 && right - left == width && bottom - top == height;
    if (right <= left || bottom <= top) {
      out.pixels.assign(bytes, 0);
      return out;
    }
    auto sx = static_cast<std::int16_t>(left), sy = static_cast<std::int16_t>(top);
    auto w = static_cast<std::uint16_t>(right - left), h = static_cast<std::uint16_t>(bottom - top);
    std::size_t stride = std::size_t{width} * 4;
    std::size_t offset = static_cast<std::size_t>(top - y0) * stride + static_cast<std::size_t>(left - x0) * 4;
    if (x.shm_fd) {
      auto buf = take_buffer(*conn, std::size_t{w} * h * 4);
      if (buf) {
        if (whole) {
          // The picture stays in the shared buffer, converted where it lies.
          auto* data = static_cast<std::uint8_t*>((*buf)->addr);
          if (auto st = read_shared(x, **buf, sx, sy, w, h, {data, stride}); !st) return fail_text(st.error());
          out.pixels = PixelBytes(data, bytes, *buf);
          return out;
        }
        out.pixels.assign(bytes, 0);
        if (auto st = read_shared(x, **buf, sx, sy, w, h, {out.pixels.data() + offset, stride}); !st) {
          return fail_text(st.error());
        }
        return out;
      }
      // No shared buffer: the pixels come over the connection.
    }
    if (whole) {
      out.pixels.resize(bytes);
    } else {
      out.pixels.assign(bytes, 0);
    }
    if (auto st = read_sent(x, sx, sy, w, h, {out.pixels.data() + offset, stride}); !st) return fail_text(st.error());
    return out;
  }

 private:
  std::shared_ptr<X11Display> display_;
};

}  // namespace

std::shared_ptr<ScreenPixels> make_linux_screen_pixels(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11ScreenPixels>(std::move(display));
}

}  // namespace orbitane::platform
