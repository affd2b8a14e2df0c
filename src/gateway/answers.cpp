// How the routes write their answers.
#include <charconv>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "gateway/rag_result.hpp"
#include "gateway/routes.hpp"

namespace orbitane::gateway {

void send_json(web::Response& res, const Json& body) {
  res.status = 200;
  res.content_type = kJsonType;
  res.body = to_compact(body);
}

void send_json(web::Response& res, const OrderedJson& body) {
  res.status = 200;
  res.content_type = kJsonType;
  res.body = to_compact(body);
}

void send_text(web::Response& res, int status, std::string text) {
  res.status = status;
  res.content_type = kTextType;
  res.body = std::move(text);
}

// Type and body are cleared so that nothing set earlier remains; the headers stay, which keeps the
// cross-origin ones the router adds beforehand.
void send_status(web::Response& res, int status) {
  res.status = status;
  res.content_type.clear();
  res.body.clear();
}

std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.string()); }

namespace {

// A 32-bit float written as its shortest decimal form, fraction kept: 0.0, 1.0, 0.7.
double f32_number(float v) {
  // Widening the float directly would show its rounding: 0.7f is 0.699999988079071 as a double.
  // Reading back the text "0.7" gives the double that prints as 0.7.
  double d = 0;
  std::string text = format_f32(v);
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace

// Keeps the order of the results. A result without metadata has no such member rather than a null
// one, and no results at all give an empty list.
OrderedJson rag_response(const std::vector<RagResult>& results) {
  OrderedJson list = OrderedJson::array();
  for (auto& r : results) {
    OrderedJson item = {{"text", r.text}, {"score", f32_number(r.score)}};
    if (r.metadata) item["metadata"] = *r.metadata;
    list.push_back(std::move(item));
  }
  return OrderedJson{{"results", std::move(list)}};
}

}  // namespace orbitane::gateway
