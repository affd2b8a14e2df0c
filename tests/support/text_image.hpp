#pragma once
// Images of known text for OCR tests: black text on white, written as PNG, with the ink rectangle
// of each line as drawn.
#include <filesystem>
#include <string>
#include <vector>

namespace orbitane::test {

struct TextLine {
  std::string text;
  int x = 0, y = 0;                   // top-left of the line's layout box
  std::string font = "DejaVu Sans";   // family
  int pixels = 32;                    // font size in pixels
};

struct InkRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Renders the lines on a white `width` x `height` image and writes it to `png`. Returns each
// line's ink rectangle, in the order given.
std::vector<InkRect> render_text_png(const std::filesystem::path& png, int width, int height,
                                     const std::vector<TextLine>& lines);

}  // namespace orbitane::test
