/*
 * Turns an image file into line texts with rectangles. system_ocr picks a language tag, hands path
 * and tag to the engine, and gives the page it gets back to assemble_lines. Nothing is kept
 * between calls, so the language is chosen afresh each time.
 */
#include "desktop/system_ocr.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "core/trim.hpp"

namespace orbitane::desktop {
namespace {

constexpr std::array<std::string_view, 4> kPreferredLanguages = {"zh-CN", "zh-Hans-CN", "zh-Hans", "en-US"};

}  // namespace

OcrResult assemble_lines(const platform::OcrPage& page) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const double s = page.scale;
  OcrResult result;
  std::string full;
  for (const auto& line : page.lines) {
    std::string text;
    double left = kMax, top = kMax, right = 0, bottom = 0;
    // Empty until the line's first word with a rectangle, so that word never gets a space before
    // it.
    std::optional<double> previous_right;  // of the last word that had a rectangle
    for (const auto& word : line.words) {
      // Such a word is appended with no space and leaves previous_right alone, so the next gap is
      // measured from the last word that had a rectangle.
      if (!word.rect) {
        text += word.text;
        continue;
      }
      const auto& r = *word.rect;
      const double l = static_cast<double>(r.x) / s, t = static_cast<double>(r.y) / s;
      const double rt = (static_cast<double>(r.x) + static_cast<double>(r.width)) / s;
      const double b = (static_cast<double>(r.y) + static_cast<double>(r.height)) / s;
      left = std::min(left, l);
      top = std::min(top, t);
      right = std::max(right, rt);
      bottom = std::max(bottom, b);
      if (previous_right) {
        // Half of the word's average width per UTF-8 byte: a CJK character (three bytes) needs a
        // gap of only a sixth of its width.
        const double bytes = word.text.empty() ? 1.0 : static_cast<double>(word.text.size());
        // A word 30 wide with five bytes of text gives 30 / 5 * 0.5 = 3, so a gap of 4 before it
        // adds a space and a gap of 2 does not.
        const double threshold = (static_cast<double>(r.width) / s) / bytes * 0.5;
        if (l - *previous_right > threshold) text += ' ';
      }
      text += word.text;
      previous_right = rt;
    }
    if (text.empty()) continue;
    // The full text takes its copy first, because the push_back below moves `text` away.
    full += text;
    full += '\n';
    result.lines.push_back({.text = std::move(text), .x = left, .y = top, .width = right - left, .height = bottom - top});
  }
  result.full_text = std::string(trim(full));
  return result;
}

std::string_view preferred_ocr_language(platform::SystemOcr& engine) {
  for (std::string_view t : kPreferredLanguages) {
    if (engine.is_language_supported(t)) return t;
  }
  return {};
}

Result<OcrResult> system_ocr(platform::SystemOcr& engine, const std::string& path) {
  const std::string_view tag = preferred_ocr_language(engine);
  if (!tag.empty()) {
    log::out(fmt::format("[OCR] OCR engine created with preferred language: {}", tag));
  } else {
    log::out("[OCR] OCR engine uses the system profile languages (fallback)");
  }
  auto page = engine.recognize_file(path, tag);
  if (!page) return fail_text(page.error());
  return assemble_lines(*page);
}

}  // namespace orbitane::desktop
