/*
 * Converts between RGBA images and PNG data through libpng, for open files, paths and bytes in
 * memory. The outer functions own the libpng structs, the error record and the row pointers, while
 * encode and decode make the libpng calls that do the coding. A libpng error in those two jumps
 * back to their setjmp and becomes a false return, after which the outer function frees the
 * structs and returns the stored message.
 */
#include "desktop/png.hpp"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orbitane::desktop {
namespace {

// libpng reports errors through longjmp; the message is kept here for the caller.
struct PngError {
  std::string message;
};

// Must not return, because libpng does not expect to go on after an error. The message is copied
// before the jump, into the PngError of the function that created the struct.
void on_error(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  e->message = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}

// Given explicitly because libpng's default handler prints warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

// A row in the display's order becomes RGBA in libpng's copy of it, on its way to the filter.
void bgrx_row(png_structp, png_row_infop row, png_bytep data) { platform::bgrx_to_rgba(data, data, row->width); }

// Kept apart from anything with a destructor: longjmp skips destructors.
bool encode(png_structp png, png_infop info, std::FILE* file, const platform::RgbaImage& img, int level,
            const png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_compression_level(png, level);
  // The row-above filter alone: screens are mostly flat areas and text, where it compresses nearly
  // as well as trying every filter per row, at a third of the time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (img.order == platform::PixelOrder::bgrx) png_set_write_user_transform_fn(png, bgrx_row);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows));
  png_write_end(png, nullptr);
  return true;
}

// `out` and `rows` belong to the caller, so their memory is still released normally when an error
// jumps out of the middle of a read.
bool decode(png_structp png, png_infop info, std::FILE* file, platform::RgbaImage* out,
            std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  // Together these bring every colour type to four 8-bit channels, the row size the buffer below
  // is laid out for: palettes and low-depth greys are expanded, 16-bit samples cut to 8, grey
  // spread to RGB, and opaque alpha added where there is none. They must be set before
  // png_read_update_info, which applies them to the row layout.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass. An image
  // of 8192 x 8192 is exactly at the limit and is accepted.
  if (std::uint64_t{png_get_image_width(png, info)} * png_get_image_height(png, info) > kMaxPngPixels) {
    png_error(png, "the image is too large");
  }
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->pixels.resize(std::size_t{out->width} * out->height * 4);
  rows->resize(out->height);
  for (std::uint32_t y = 0; y < out->height; ++y) (*rows)[y] = out->pixels.data() + std::size_t{y} * out->width * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Status write_png(std::FILE* file, const platform::RgbaImage& img, int zlib_level) {
  if (img.width == 0 || img.height == 0) return fail_text("the image is empty");
  // The row pointers below are computed from width and height alone, so a shorter buffer would be
  // read past its end.
  if (img.pixels.size() != std::size_t{img.width} * img.height * 4) return fail_text("the image size is wrong");
  PngError err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, on_error, on_warning);
  if (!png) return fail_text("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail_text("out of memory");
  }
  std::vector<png_bytep> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    rows[y] = const_cast<png_bytep>(img.pixels.data() + std::size_t{y} * img.width * 4);
  }
  // Levels outside the range are pulled to its ends: 12 becomes 9 and -1 becomes 0.
  bool ok = encode(png, info, file, img, std::clamp(zlib_level, 0, 9), rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return fail_text(err.message);
  // Bytes may still sit in the stream's buffer after encoding, so a full disk may show only at
  // this flush.
  if (std::fflush(file) != 0 || std::ferror(file)) return fail_text(std::strerror(errno));
  return {};
}

namespace {

Result<platform::RgbaImage> read_png_file(std::FILE* file) {
  PngError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, on_error, on_warning);
  if (!png) return fail_text("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail_text("out of memory");
  }
  platform::RgbaImage img;
  std::vector<png_bytep> rows;
  bool ok = decode(png, info, file, &img, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return fail_text(err.message);
  return img;
}

}  // namespace

Result<platform::RgbaImage> read_png(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail_text(std::strerror(errno));
  return read_png_file(file.get());
}

Result<platform::RgbaImage> read_png_bytes(std::string_view bytes) {
  if (bytes.empty()) return fail_text("the image is empty");
  // The cast only satisfies the signature, as the stream is opened for reading. It reads the
  // caller's bytes in place and is closed before they can go away.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"),
                                                       &std::fclose);
  if (!file) return fail_text(std::strerror(errno));
  return read_png_file(file.get());
}

}  // namespace orbitane::desktop
