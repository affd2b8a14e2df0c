#pragma once
// The OCR front end: checks the image path, asks the OCR helper, and falls back to the system OCR
// when the helper fails or answers in a form it cannot use.
#include <functional>
#include <memory>
#include <string>

#include "core/answer.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "desktop/ocr_records.hpp"
#include "desktop/process_manager.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane::desktop {

// The plain form of an image path: canonical (absolute, links resolved). Errors: "File not found: "
// + the path as given; the system's text when it cannot be canonicalised; "Invalid path" when the
// canonical form is not UTF-8.
Result<std::string> plain_image_path(const std::string& path);

// Recognises the image at `path`: the path's errors, else the helper's result, else (the helper
// failed or answered in a form of no use) the system OCR's result or error. The helper's lock is
// released before the fallback runs. This form blocks its thread (not for a pool thread: it waits
// on the runtime).
Result<OcrResult> recognize_image(const std::string& path, ProcessManager& manager, platform::SystemOcr& engine);

// The same without holding a thread: `done` runs once, on a thread of the runtime; the fallback
// runs on its blocking pool.
void recognize_image(const std::string& path, std::shared_ptr<ProcessManager> manager,
                     std::shared_ptr<platform::SystemOcr> engine, Runtime& runtime,
                     std::function<void(Result<OcrResult>)> done);

// The conversion of a successful helper reply: one line per box, in order; rectangles from the
// boxes' extreme points. Error when a point has fewer than two numbers (the reply is unusable).
Result<OcrResult> convert_helper_reply(const RapidOcrResponse& reply);

using OcrReply = std::function<void(Result<Answer>)>;

// The two commands: the recognised text as a JSON string, or the whole result (keys in the
// records' order).
void perform_ocr(const std::string& image_path, std::shared_ptr<ProcessManager> manager,
                 std::shared_ptr<platform::SystemOcr> engine, Runtime& runtime, OcrReply answer);
void perform_ocr_structured(const std::string& image_path, std::shared_ptr<ProcessManager> manager,
                            std::shared_ptr<platform::SystemOcr> engine, Runtime& runtime, OcrReply answer);

}  // namespace orbitane::desktop
