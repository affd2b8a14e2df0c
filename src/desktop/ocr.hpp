#pragma once
// The OCR front end: checks the image path, asks the OCR helper, and falls back to the system OCR
// when the helper fails or answers in a form it cannot use.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/ocr_records.hpp"
#include "desktop/process_manager.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane::desktop {

// Recognises the image at `path`. Errors before the helper is asked: "File not found: " + path as
// given; the system's text when the path cannot be canonicalised; "Invalid path" when its canonical
// form is not UTF-8. After that, only the system OCR's errors. Blocks its thread for the fallback
// and while it waits for the helper.
Result<OcrResult> recognize_image(const std::string& path, ProcessManager& manager, platform::SystemOcr& engine);

// The conversion of a successful helper reply: one line per box, in order; rectangles from the
// boxes' extreme points. Error when a point has fewer than two numbers (the reply is unusable).
Result<OcrResult> convert_helper_reply(const RapidOcrResponse& reply);

// The two commands: the recognised text as a JSON string, or the whole result.
Result<Json> perform_ocr(const std::string& image_path, ProcessManager& manager, platform::SystemOcr& engine);
Result<OrderedJson> perform_ocr_structured(const std::string& image_path, ProcessManager& manager,
                                           platform::SystemOcr& engine);

}  // namespace orbitane::desktop
