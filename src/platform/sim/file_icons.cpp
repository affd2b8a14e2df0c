/*
 * Produces placeholder icons through gdk-pixbuf. The three public methods differ only in what they
 * record and check; all end in write, which makes the PNG. Each records first, so a set failure is
 * reported before any check and no file is written.
 */
#include "platform/sim/file_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <system_error>

namespace orbitane::platform {
namespace {

// An opaque white square of `size` pixels, RGBA, as the real icons come.
Status write(int size, const std::filesystem::path& png) {
  if (size <= 0) return fail("no icon of size {}", size);
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  if (!pix) return fail_text("out of memory");
  gdk_pixbuf_fill(pix, 0xffffffff);
  GError* e = nullptr;
  // Sets e only on failure. The message belongs to the error, so it is copied into text before the
  // error is freed.
  const bool ok = gdk_pixbuf_save(pix, png.c_str(), "png", &e, nullptr);
  g_object_unref(pix);
  if (ok) return {};
  std::string text = e ? e->message : "cannot write the PNG";
  if (e) g_error_free(e);
  return fail_text(text);
}

// The image files the real decoder is asked for: a PNG, or an .ico (reserved 0, type 1).
bool known_image(std::string_view bytes) {
  // The second pattern contains NULs and needs its explicit length: taken as a plain C string it
  // would be empty, and every input would begin with it.
  return bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.starts_with(std::string_view("\0\0\1\0", 4));
}

}  // namespace

Status SimFileIcons::write_type_icon(const std::filesystem::path& file, int size, const std::filesystem::path& png) {
  // The file goes into the record only; it needn't exist.
  if (auto st = record("type_icon " + file.string() + " " + std::to_string(size), "type_icon", file.string()); !st) return st;
  return write(size, png);
}

Status SimFileIcons::write_named_icon(std::string_view name, int size, const std::filesystem::path& png) {
  if (auto st = record("named_icon " + std::string(name) + " " + std::to_string(size), "named_icon", name); !st) return st;
  const std::filesystem::path path(name);
  std::error_code ec;
  // A name that isn't an absolute path is accepted unchecked. With ec the test doesn't throw, and
  // a path that can't be examined counts as not a regular file.
  if (path.is_absolute() && !std::filesystem::is_regular_file(path, ec)) return fail("cannot read the icon {}", name);
  return write(size, png);
}

Status SimFileIcons::write_image_icon(std::string_view image, int size, const std::filesystem::path& png) {
  // Records the number of bytes, not the bytes themselves.
  if (auto st = record("image_icon " + std::to_string(image.size()) + " " + std::to_string(size), "image_icon"); !st) return st;
  if (!known_image(image)) return fail_text("cannot decode the icon");
  return write(size, png);
}

std::shared_ptr<SimFileIcons> make_sim_file_icons() { return std::make_shared<SimFileIcons>(); }

}  // namespace orbitane::platform
