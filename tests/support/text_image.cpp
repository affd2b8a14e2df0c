/*
 * Draws each line with Pango on a white Cairo image and records where its ink falls, then saves
 * the image as PNG. The rectangles come from the same layout that is drawn.
 */
#include "support/text_image.hpp"

#include <stdexcept>

#include <cairo.h>
#include <pango/pangocairo.h>

namespace orbitane::test {

std::vector<InkRect> render_text_png(const std::filesystem::path& png, int width, int height,
                                     const std::vector<TextLine>& lines) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::vector<InkRect> out;
  for (const auto& line : lines) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(line.font.c_str());
    // An absolute size is in Pango units per pixel, free of any screen resolution: 32 pixels
    // become 32 * 1024 = 32768.
    pango_font_description_set_absolute_size(font, line.pixels * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, line.text.c_str(), -1);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    cairo_move_to(cr, line.x, line.y);
    pango_cairo_show_layout(cr, layout);
    // Ink extents are relative to the layout's origin: x 40 with an ink offset of 2 gives 42.
    out.push_back({static_cast<double>(line.x + ink.x), static_cast<double>(line.y + ink.y),
                   static_cast<double>(ink.width), static_cast<double>(ink.height)});
    pango_font_description_free(font);
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  // The status is kept so that the surface is freed before a throw.
  const auto st = cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + png.string());
  return out;
}

}  // namespace orbitane::test
