/*
 * Answers OCR requests, one line of JSON at a time, with the system's recogniser. run_ocr_helper
 * passes each trimmed, non-blank line to ocr_helper_reply, which answers a bad request or an
 * unreadable image with a failure reply, so neither ends the loop. Requests share only the engine
 * the caller passes in.
 */
#include "desktop/ocr_helper.hpp"

#include <istream>
#include <ostream>
#include <string>

#include "core/trim.hpp"
#include "desktop/system_ocr.hpp"

namespace orbitane::desktop {
namespace {

OrderedJson failure(int code, std::string msg) {
  OrderedJson o = OrderedJson::object();
  o["code"] = code;
  o["data"] = nullptr;
  o["msg"] = std::move(msg);
  return o;
}

}  // namespace

OrderedJson ocr_helper_reply(std::string_view request_line, platform::SystemOcr& engine) {
  auto request = parse_json(request_line);
  if (!request || !request->is_object() || !request->contains("image_path") || !(*request)["image_path"].is_string()) {
    return failure(300, "expected a JSON object with the string image_path");
  }
  const std::string path = (*request)["image_path"].get<std::string>();
  auto page = engine.recognize_file(path, preferred_ocr_language(engine));
  if (!page) return failure(200, page.error());
  // Lines as the system OCR builds them, each with the mean confidence of its words.
  OrderedJson data = OrderedJson::array();
  for (auto& source : page->lines) {
    // Word confidences of 90 and 70 give 0.9 + 0.7 = 1.6, halved to 0.8; a line without words
    // keeps 0 instead of dividing by zero.
    double score = 0;
    for (const auto& w : source.words) score += w.confidence / 100.0;
    if (!source.words.empty()) score /= static_cast<double>(source.words.size());
    // A page of this line alone keeps its score paired with its text, even when other lines
    // assemble to nothing. The move empties the source, so its words are read first.
    platform::OcrPage one{.scale = page->scale, .lines = {std::move(source)}};
    OcrResult assembled = assemble_lines(one);
    if (assembled.lines.empty()) continue;
    const OcrLine& line = assembled.lines.front();
    const double l = line.x, t = line.y, r = line.x + line.width, b = line.y + line.height;
    OrderedJson item = OrderedJson::object();
    item["box"] = OrderedJson::array({{l, t}, {r, t}, {r, b}, {l, b}});
    item["text"] = line.text;
    item["score"] = score;
    data.push_back(std::move(item));
  }
  OrderedJson reply = OrderedJson::object();
  reply["code"] = 100;
  reply["data"] = std::move(data);
  return reply;
}

int run_ocr_helper(std::istream& in, std::ostream& out, platform::SystemOcr& engine) {
  std::string line;
  while (std::getline(in, line)) {
    std::string_view request = trim(line);
    if (request.empty()) continue;
    out << to_compact(ocr_helper_reply(request, engine)) << '\n';
    out.flush();
    if (!out) return 1;
  }
  return 0;
}

}  // namespace orbitane::desktop
