/*
 * Reads the text in an image, first through a helper process and, when that fails or answers in an
 * unusable form, through the system's own OCR engine. The path is checked and resolved once, and
 * both engines get the same resolved path. Requests to the helper are made under the manager's
 * mutex, which is let go before the slower fallback begins. One recognize_image blocks its caller,
 * the other works through callbacks and serves the two perform_ functions, which differ only in
 * how much of the result they answer.
 */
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
  // A reply in this form whose boxes cannot be converted goes to the fallback without trying the
  // second form; one with another code or no data is still tried as a plain OcrResult.
  if (auto r = read_rapid_ocr_response(reply); r && r->code == 100 && r->data) {
    if (auto converted = convert_helper_reply(*r)) return std::move(*converted);
    return std::nullopt;
  }
  if (auto r = read_ocr_result(reply)) return std::move(*r);
  return std::nullopt;
}

}  // namespace

// Requires `reply.data` to be set, as it is read unchecked; interpret tests it first.
Result<OcrResult> convert_helper_reply(const RapidOcrResponse& reply) {
  constexpr double kMax = std::numeric_limits<double>::max();
  OcrResult out;
  std::string text;
  for (const auto& item : *reply.data) {
    // The bounds start inverted so the first point replaces all four. Corners (10,20), (110,22),
    // (109,52), (9,50) give x 9, y 20, width 101, height 32, the upright rectangle around a tilted
    // box.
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
  // Lines "A" and "B" build "A\nB\n", and trimming removes the final newline. The texts in `lines`
  // stay untrimmed.
  out.full_text = std::string(trim(text));
  return out;
}

Result<std::string> plain_image_path(const std::string& path) {
  struct stat st;
  // Any failure of stat gets this text, a folder that may not be searched included.
  if (::stat(path.c_str(), &st) != 0) return fail_text("File not found: " + path);
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail_text(std::strerror(errno));
  std::string plain = real.get();
  // The path travels to the helper inside JSON, whose strings must be UTF-8, while a file name may
  // hold other bytes.
  if (!utf8::is_valid(plain)) return fail_text("Invalid path");
  return plain;
}

namespace {

Json helper_request(const std::string& plain) {
  Json request = Json::object();
  request["image_path"] = plain;
  return request;
}

// The helper's reply as a result; nothing (and the line saying why) when the fallback must answer.
std::optional<OcrResult> helper_result(const ProcessManager::Reply& reply) {
  if (!reply) {
    log::out(fmt::format("[OCR] Plugin execution failed: {}, falling back to System OCR", reply.error()));
    return std::nullopt;
  }
  if (auto result = interpret(*reply)) return result;
  log::out("[OCR] Plugin returned unknown JSON format, falling back to System OCR");
  return std::nullopt;
}

}  // namespace

Result<OcrResult> recognize_image(const std::string& path, ProcessManager& manager, platform::SystemOcr& engine) {
  auto plain = plain_image_path(path);
  if (!plain) return fail_text(plain.error());
  {
    // Blocks until the helper is free, and the next line blocks again for its reply; a thread that
    // must not wait needs the callback overload.
    AsyncMutex::Lock lock = manager.mutex().lock().get();
    if (auto result = helper_result(manager.send_request(lock, helper_request(*plain)).get())) return std::move(*result);
  }  // the helper's lock is released before the fallback
  return system_ocr(engine, *plain);
}

// A bad path calls `done` at once on the calling thread; otherwise it runs later, from the reply
// callback or a blocking worker. `runtime` is captured by reference and must outlive the request.
void recognize_image(const std::string& path, std::shared_ptr<ProcessManager> manager,
                     std::shared_ptr<platform::SystemOcr> engine, Runtime& runtime,
                     std::function<void(Result<OcrResult>)> done) {
  auto plain = plain_image_path(path);
  if (!plain) return done(fail_text(plain.error()));
  auto& mutex = manager->mutex();
  mutex.async_lock([manager, engine, &runtime, plain = *plain, done = std::move(done)](AsyncMutex::Lock l) mutable {
    // The lock has to outlive this callback and stay held until the reply arrives, so the reply
    // callback shares ownership of it.
    auto lock = std::make_shared<AsyncMutex::Lock>(std::move(l));
    manager->send_request(*lock, helper_request(plain),
                          [lock, engine, &runtime, plain, done = std::move(done)](ProcessManager::Reply reply) mutable {
                            auto result = helper_result(reply);
                            lock->release();  // before the fallback, which may take long
                            if (result) return done(std::move(*result));
                            // Runs the engine off the thread that delivered the reply; `done` is
                            // then called on the worker.
                            runtime.spawn_blocking([engine, plain, done = std::move(done)] { done(system_ocr(*engine, plain)); });
                          });
  });
}

// Answers the full text alone as a JSON string; the positions of the lines are dropped.
void perform_ocr(const std::string& image_path, std::shared_ptr<ProcessManager> manager,
                 std::shared_ptr<platform::SystemOcr> engine, Runtime& runtime, OcrReply answer) {
  recognize_image(image_path, std::move(manager), std::move(engine), runtime,
                  [answer = std::move(answer)](Result<OcrResult> r) {
                    if (!r) return answer(fail_text(r.error()));
                    answer(Json(std::move(r->full_text)));
                  });
}

// Answers the whole result as JSON, lines with their rectangles included.
void perform_ocr_structured(const std::string& image_path, std::shared_ptr<ProcessManager> manager,
                            std::shared_ptr<platform::SystemOcr> engine, Runtime& runtime, OcrReply answer) {
  recognize_image(image_path, std::move(manager), std::move(engine), runtime,
                  [answer = std::move(answer)](Result<OcrResult> r) {
                    if (!r) return answer(fail_text(r.error()));
                    answer(to_json(*r));
                  });
}

}  // namespace orbitane::desktop
