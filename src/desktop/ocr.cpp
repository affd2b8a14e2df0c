#include "desktop/ocr.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/stat.h>

#include "core/log.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "desktop/system_ocr.hpp"

namespace orbitane::desktop {
namespace {

// The helper's answer as a result, or nothing when its form is of no use.
std::optional<OcrResult> interpret(const StrictJson& reply) {
  if (auto r = read_rapid_ocr_response(reply); r && r->code == 100 && r->data) {
    if (auto converted = convert_helper_reply(*r)) return std::move(*converted);
    return std::nullopt;
  }
  if (auto r = read_ocr_result(reply)) return std::move(*r);
  return std::nullopt;
}

}  // namespace

Result<OcrResult> convert_helper_reply(const RapidOcrResponse& reply) {
  constexpr double kMax = std::numeric_limits<double>::max();
  OcrResult out;
  std::string text;
  for (const auto& item : *reply.data) {
    double left = kMax, right = -kMax, top = kMax, bottom = -kMax;
    for (const auto& point : item.box) {
      if (point.size() < 2) return fail_text("a box point has fewer than two numbers");
      left = std::min(left, point[0]);
      right = std::max(right, point[0]);
      top = std::min(top, point[1]);
      bottom = std::max(bottom, point[1]);
    }
    out.lines.push_back({.text = item.text, .x = left, .y = top, .width = right - left, .height = bottom - top});
    text += item.text;
    text += '\n';
  }
  out.full_text = std::string(trim(text));
  return out;
}

Result<OcrResult> recognize_image(const std::string& path, ProcessManager& manager, platform::SystemOcr& engine) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail_text("File not found: " + path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail_text(std::strerror(errno));
  const std::string plain = real.get();
  if (!utf8::is_valid(plain)) return fail_text("Invalid path");

  {
    AsyncMutex::Lock lock = manager.mutex().lock().get();
    Json request = Json::object();
    request["image_path"] = plain;
    auto reply = manager.send_request(lock, request).get();
    if (!reply) {
      log::out(fmt::format("[OCR] Plugin execution failed: {}, falling back to System OCR", reply.error()));
    } else if (auto result = interpret(*reply)) {
      return std::move(*result);
    } else {
      log::out("[OCR] Plugin returned unknown JSON format, falling back to System OCR");
    }
  }  // the helper's lock is released before the fallback
  return system_ocr(engine, plain);
}

Result<Json> perform_ocr(const std::string& image_path, ProcessManager& manager, platform::SystemOcr& engine) {
  auto r = recognize_image(image_path, manager, engine);
  if (!r) return fail_text(r.error());
  return Json(std::move(r->full_text));
}

Result<OrderedJson> perform_ocr_structured(const std::string& image_path, ProcessManager& manager,
                                           platform::SystemOcr& engine) {
  auto r = recognize_image(image_path, manager, engine);
  if (!r) return fail_text(r.error());
  return to_json(*r);
}

}  // namespace orbitane::desktop
