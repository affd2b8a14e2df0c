#pragma once
// A command's answer value as it travels to the page. Most answers are a `Json`, whose objects
// keep their keys ascending; a record whose fields have a declared order is answered as an
// `OrderedJson` and reaches the page in that order. Either is kept as it was given (moved, never
// converted) until it is written. A command whose answer is raw bytes (a file's content, a piece of
// a response body) answers `Bytes`: a bridge that can carries them as they are. A command that
// writes its answer's JSON text itself while it makes it (rows of a query) answers `JsonText`,
// which is written as it is.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.hpp"

namespace orbitane {

// Raw bytes as an answer.
struct Bytes {
  std::string data;
};

// An answer's compact JSON text, valid UTF-8, made by the command.
struct JsonText {
  std::string text;
};

class Answer {
 public:
  Answer(Json v) : value_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  Answer(OrderedJson v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Answer(Bytes v) : value_(std::move(v)) {}        // NOLINT(google-explicit-constructor)
  Answer(JsonText v) : value_(std::move(v)) {}     // NOLINT(google-explicit-constructor)

  // Compact JSON text, keys as the value holds them. Throws Json::exception for a text that is
  // not UTF-8 (the caller turns that into the call's error).
  // Bytes are written as an array of numbers.
  std::string dump() const& {
    return std::visit(
        [](const auto& v) {
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Bytes>) {
            return bytes_json(v.data).dump();
          } else if constexpr (std::is_same_v<V, JsonText>) {
            return v.text;
          } else {
            return v.dump();
          }
        },
        value_);
  }
  // The same, a text answer's text handed over rather than copied.
  std::string dump() && {
    if (auto* t = std::get_if<JsonText>(&value_)) return std::move(t->text);
    return std::as_const(*this).dump();
  }

  bool ordered() const { return std::holds_alternative<OrderedJson>(value_); }
  // The bytes of a Bytes answer, null for any other.
  const std::string* bytes() const {
    const auto* b = std::get_if<Bytes>(&value_);
    return b ? &b->data : nullptr;
  }
  std::string* bytes() {
    auto* b = std::get_if<Bytes>(&value_);
    return b ? &b->data : nullptr;
  }

  // The value as a Json (an ordered answer's keys are then ascending), for readers in the process.
  Json json() const& {
    if (const auto* plain = std::get_if<Json>(&value_)) return *plain;
    if (const auto* b = std::get_if<Bytes>(&value_)) return bytes_json(b->data);
    if (const auto* t = std::get_if<JsonText>(&value_)) return Json::parse(t->text);
    return Json(std::get<OrderedJson>(value_));
  }
  Json json() && {
    if (auto* plain = std::get_if<Json>(&value_)) return std::move(*plain);
    if (const auto* b = std::get_if<Bytes>(&value_)) return bytes_json(b->data);
    if (const auto* t = std::get_if<JsonText>(&value_)) return Json::parse(t->text);
    return Json(std::get<OrderedJson>(value_));
  }

 private:
  static Json bytes_json(const std::string& data) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(data.size());
    for (unsigned char c : data) a.push_back(c);
    return a;
  }
  std::variant<Json, OrderedJson, Bytes, JsonText> value_;
};

}  // namespace orbitane
