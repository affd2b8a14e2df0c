#pragma once
// The system's text recognition engine: reads the words of an image file, line by line, with
// each word's rectangle. Turning words into line texts is the caller's business.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

// A word's rectangle in pixels of the bitmap the engine read (the image after enlargement).
struct OcrRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct OcrWord {
  std::string text;             // UTF-8
  std::optional<OcrRect> rect;  // none when the engine gives the word no rectangle
  float confidence = 0;         // 0 to 100
};

struct OcrTextLine {
  std::vector<OcrWord> words;  // in reading order
};

struct OcrPage {
  // How much the image was enlarged before recognition (2 for narrow images, else 1): the
  // rectangles divided by it are pixels of the image file.
  double scale = 1.0;
  std::vector<OcrTextLine> lines;  // in the engine's order
};

// Not copyable. Every method is safe to call from several threads at once; recognitions on
// different threads run in parallel, each with an engine of its own.
class SystemOcr {
 public:
  SystemOcr() = default;
  SystemOcr(const SystemOcr&) = delete;
  SystemOcr& operator=(const SystemOcr&) = delete;
  virtual ~SystemOcr() = default;

  // Whether the engine can read the language of a BCP 47 tag ("zh-CN", "en-US"): true when the
  // language's data is installed. Never fails.
  virtual bool is_language_supported(std::string_view tag) = 0;

  // The user's profile languages as BCP 47 tags, most preferred first (possibly none).
  virtual std::vector<std::string> profile_languages() = 0;

  // Decodes the image file, enlarges it twice when it is narrower than 2000 pixels (unless the
  // enlarged bitmap would exceed the pixel budget) and recognises it in the language of `tag`, or
  // with the first supported profile language when `tag` is empty. Blocks until recognition ends.
  // Errors: "Failed to open image: " and the decoder's reason (missing, corrupt, or an image whose
  // header claims more pixels than the budget, refused before decoding); the engine's own text when
  // no profile language is supported or the engine cannot be started for the language.
  virtual Result<OcrPage> recognize_file(const std::filesystem::path& image, std::string_view tag) = 0;

  // Decodes an encoded image held in memory (the formats and the pixel budget of recognize_file)
  // and recognises it at its own size: it is never enlarged, so the page's scale is 1. Languages
  // and errors as for recognize_file.
  virtual Result<OcrPage> recognize_encoded(std::string_view bytes, std::string_view tag) = 0;
};

}  // namespace orbitane::platform
