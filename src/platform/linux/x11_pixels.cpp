#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;
using Buffer = x11::Connection::ShmBuffer;

constexpr std::size_t kIdleBuffersKept = 2;
constexpr std::uint32_t kStrips = 16;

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

// Reads the on-screen rectangle into the shared buffer as the display keeps it (BGRX), in one
// request.
Status read_shared(x11::Connection& x, const Buffer& buf, std::int16_t sx, std::int16_t sy, std::uint16_t w,
                   std::uint16_t h) {
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
      x.c, xcb_shm_get_image(x.c, x.root, sx, sy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, buf.seg, 0), &err));
  if (err) {
    std::string why = x11::error_text(*err);
    std::free(err);
    return fail("the display refused to give its pixels: {}", why);
  }
  if (!r) return fail_text("the display connection broke");
  return {};
}

// The same, written as RGBA to `out`. The rectangle is asked for in strips, all at once: while the
// server fills the next strip, the last one is converted.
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
  // Every reply is taken, also after a failure.
  Status result;
  for (const auto& [cookie, r0] : strips) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(x.c, cookie, &err));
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
    std::uint32_t n = std::min<std::uint32_t>(per, h - r0);
    const auto* base = static_cast<const std::uint8_t*>(buf.addr) + r0 * row;
    for (std::uint32_t k = 0; k < n; ++k) bgrx_to_rgba(base + k * row, out.pixels + (r0 + k) * out.stride, w);
  }
  return result;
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
      bgrx_to_rgba(data + k * row, out.pixels + (r0 + k) * out.stride, w);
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
          // The picture stays in the shared buffer, in the display's order.
          if (auto st = read_shared(x, **buf, sx, sy, w, h); !st) return fail_text(st.error());
          out.pixels = PixelBytes(static_cast<std::uint8_t*>((*buf)->addr), bytes, *buf);
          out.order = PixelOrder::bgrx;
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
