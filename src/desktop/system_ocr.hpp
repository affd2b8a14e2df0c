#pragma once
// The fallback OCR on the system's engine: chooses the engine's language, recognises the image
// and builds the line texts and rectangles from the words.
#include <string>

#include "core/result.hpp"
#include "desktop/ocr_records.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane::desktop {

// Recognises the image file at `path`. The language is the first of "zh-CN", "zh-Hans-CN",
// "zh-Hans", "en-US" the engine supports, else the user's profile languages. Blocks its thread
// until recognition ends. Errors: the engine's own texts (see platform::SystemOcr).
Result<OcrResult> system_ocr(platform::SystemOcr& engine, const std::string& path);

// The preferred language the engine supports; empty when none is (the profile languages then).
std::string_view preferred_ocr_language(platform::SystemOcr& engine);

// The line assembly alone: each line's words joined with a space where the gap before a word is
// wider than half its average per-byte width, rectangles divided by the page's scale; lines
// without text dropped; `full_text` the line texts joined by line feeds, trimmed.
OcrResult assemble_lines(const platform::OcrPage& page);

}  // namespace orbitane::desktop
