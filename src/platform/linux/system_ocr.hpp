#pragma once
// System OCR on tesseract 5. Images are decoded with gdk-pixbuf; the language data comes from a
// tessdata folder (TESSDATA_PREFIX, else the distribution's). Each thread keeps the engines it has
// started, so repeated recognitions on a thread pay the model loading once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/system_ocr.hpp"

namespace orbitane::platform {

struct LinuxSystemOcrOptions {
  std::filesystem::path tessdata;  // empty: TESSDATA_PREFIX, else /usr/share/tesseract-ocr/5/tessdata
  // The largest bitmap, in pixels, that is decoded or made by enlargement (256 MiB as RGBA).
  std::uint64_t max_pixels = 64ull * 1024 * 1024;
  // Profile languages in the form of LANGUAGE ("zh_CN:en"); empty: LANGUAGE, LC_ALL, LC_MESSAGES,
  // LANG of the environment.
  std::string profile_languages;
  // Whether recognize_file enlarges narrow images. Tesseract reads type of ordinary sizes best as it
  // is: doubled, large glyphs fall apart into pieces it takes for Latin letters.
  bool enlarge_narrow = true;
};

// The tesseract language string for a BCP 47 tag given the installed data ("zh-CN" -> "chi_sim+eng"
// when both are installed, "chi_sim" without English data, "en-GB" -> "eng"); empty when the tag's
// language has no data in `tessdata`.
std::string tesseract_languages(std::string_view tag, const std::filesystem::path& tessdata);

std::shared_ptr<SystemOcr> make_linux_system_ocr(LinuxSystemOcrOptions options = {});

}  // namespace orbitane::platform
