/*
 * Turns an icon into a square PNG of a requested size, starting from a file's guessed content
 * type, an icon name or absolute path, or encoded image bytes. The three routes meet in save_png,
 * which fixes size and pixel format. Theme look-ups share one icon theme, made on first use and
 * used under a mutex; the routes for absolute paths and image bytes do not touch it and take no
 * lock.
 */
#include "platform/linux/file_icons.hpp"

#include <fstream>
#include <mutex>

#include <gtk/gtk.h>

namespace orbitane::platform {
namespace fs = std::filesystem;
namespace {

// Lets a unique_ptr give back one GObject reference. Wrap only pointers whose reference the caller
// owns; a borrowed one would be released twice.
template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Frees the error, so the caller must not use it afterwards; the fallback serves when GLib gave no
// message.
std::string gerror_text(GError* e, std::string_view fallback) {
  std::string t = e && e->message ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return t;
}

// An RGBA copy at exactly size x size, written as PNG.
Status save_png(GdkPixbuf* pix, int size, const fs::path& png) {
  // Declared outside the branch because pix may point into it until the PNG is written.
  Ref<GdkPixbuf> scaled;
  if (gdk_pixbuf_get_width(pix) != size || gdk_pixbuf_get_height(pix) != size) {
    scaled.reset(gdk_pixbuf_scale_simple(pix, size, size, GDK_INTERP_BILINEAR));
    if (!scaled) return fail_text("out of memory");
    pix = scaled.get();
  }
  // An image that already has alpha gets an extra reference, so that rgba owns one in both cases
  // and the caller's stays untouched.
  Ref<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pix) ? GDK_PIXBUF(g_object_ref(pix)) : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0));
  GError* e = nullptr;
  if (!gdk_pixbuf_save(rgba.get(), png.c_str(), "png", &e, nullptr)) return fail_text(gerror_text(e, "cannot write the PNG"));
  return {};
}

class LinuxFileIcons final : public FileIcons {
 public:
  explicit LinuxFileIcons(LinuxFileIconsOptions o) : options_(std::move(o)) {}

  Status write_type_icon(const fs::path& file, int size, const fs::path& png) override {
    // The first bytes, when the file exists, let the guess look past a misleading name.
    std::string head;
    if (std::ifstream in{file, std::ios::binary}) {
      head.resize(4096);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      // Cut to what was really read: a 100-byte file leaves 100 bytes, not 4096 with zeros at the
      // end. For a missing file head stays empty and the guess rests on the name alone.
      head.resize(static_cast<std::size_t>(in.gcount()));
    }
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(file.filename().c_str(), head.empty() ? nullptr : reinterpret_cast<const guchar*>(head.data()),
                                       head.size(), &uncertain);
    Ref<GIcon> icon(g_content_type_get_icon(type));
    gchar* generic = g_content_type_get_generic_icon_name(type);
    g_free(type);
    // Held to the end of the call, so it also covers loading the icon found in the theme.
    std::lock_guard lk(mu_);
    GtkIconTheme* theme = this->theme();
    Ref<GtkIconInfo> info(icon ? gtk_icon_theme_lookup_by_gicon(theme, icon.get(), size, GTK_ICON_LOOKUP_FORCE_SIZE) : nullptr);
    // Reached without a hit for the exact type, this goes from the type's generic name to broader
    // ones and stops at the first icon found. The cast gives the list a single element type.
    for (const char* name : {static_cast<const char*>(generic), "text-x-generic", "application-x-generic"}) {
      if (info || !name) break;
      info.reset(gtk_icon_theme_lookup_icon(theme, name, size, GTK_ICON_LOOKUP_FORCE_SIZE));
    }
    g_free(generic);
    if (!info) return fail_text("no icon for the file's type");
    return load_and_save(info.get(), size, png);
  }

  Status write_named_icon(std::string_view name, int size, const fs::path& png) override {
    const std::string n(name);
    if (n.starts_with('/')) {
      GError* e = nullptr;
      // Loading keeps the proportions, so a 64 x 32 picture at size 32 arrives as 32 x 16;
      // save_png then stretches it to 32 x 32.
      Ref<GdkPixbuf> pix(gdk_pixbuf_new_from_file_at_size(n.c_str(), size, size, &e));
      if (!pix) return fail_text(gerror_text(e, "cannot read the icon"));
      return save_png(pix.get(), size, png);
    }
    std::lock_guard lk(mu_);
    Ref<GtkIconInfo> info(gtk_icon_theme_lookup_icon(theme(), n.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE));
    if (!info) return fail("no icon named {}", n);
    return load_and_save(info.get(), size, png);
  }

  Status write_image_icon(std::string_view image, int size, const fs::path& png) override {
    Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* e = nullptr;
    // Closing tells the loader that no more data follows, so an image cut short can still be
    // reported as an error here.
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image.data()), image.size(), &e) ||
        !gdk_pixbuf_loader_close(loader.get(), &e)) {
      return fail_text(gerror_text(e, "cannot decode the icon"));
    }
    // Borrowed from the loader, hence not in a Ref.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return fail_text("cannot decode the icon");
    // Both branches make a new image, since the alpha bytes may be rewritten below and the
    // loader's own pixels should not change.
    Ref<GdkPixbuf> pix(gdk_pixbuf_get_has_alpha(decoded) ? gdk_pixbuf_copy(decoded) : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!pix) return fail_text("out of memory");
    // Without any alpha the icon was meant opaque, not invisible.
    const int w = gdk_pixbuf_get_width(pix.get()), h = gdk_pixbuf_get_height(pix.get());
    const int stride = gdk_pixbuf_get_rowstride(pix.get());
    guchar* px = gdk_pixbuf_get_pixels(pix.get());
    bool any_alpha = false;
    // Pixels are four bytes with alpha last, and rows are stride bytes apart, which may exceed w *
    // 4. With a stride of 64, the alpha of x = 2, y = 1 is at 64 + 8 + 3 = 75. One non-zero alpha
    // is enough to keep the image as it is.
    for (int y = 0; y < h && !any_alpha; ++y) {
      for (int x = 0; x < w; ++x) any_alpha = any_alpha || px[y * stride + x * 4 + 3] != 0;
    }
    if (!any_alpha) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) px[y * stride + x * 4 + 3] = 255;
      }
    }
    return save_png(pix.get(), size, png);
  }

 private:
  // Call with mu_ held, as both look-up routes do: the first call creates the theme, and the
  // pointer returned stays owned by this object.
  GtkIconTheme* theme() {
    if (!theme_) {
      theme_.reset(gtk_icon_theme_new());
      gtk_icon_theme_set_custom_theme(theme_.get(), options_.theme.c_str());
    }
    return theme_.get();
  }

  static Status load_and_save(GtkIconInfo* info, int size, const fs::path& png) {
    GError* e = nullptr;
    Ref<GdkPixbuf> pix(gtk_icon_info_load_icon(info, &e));
    if (!pix) return fail_text(gerror_text(e, "cannot load the icon"));
    return save_png(pix.get(), size, png);
  }

  LinuxFileIconsOptions options_;
  std::mutex mu_;  // the theme is not thread-safe
  Ref<GtkIconTheme> theme_;
};

}  // namespace

std::shared_ptr<FileIcons> make_linux_file_icons(LinuxFileIconsOptions options) {
  return std::make_shared<LinuxFileIcons>(std::move(options));
}

}  // namespace orbitane::platform
