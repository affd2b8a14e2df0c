#pragma once
// A command's answer value as it travels to the page. Most answers are a `Json`, whose objects
// keep their keys ascending; a record whose fields have a declared order is answered as an
// `OrderedJson` and reaches the page in that order. Either is kept as it was given (moved, never
// converted) until it is written.
#include <string>
#include <utility>
#include <variant>

#include "core/json.hpp"

namespace orbitane {

class Answer {
 public:
  Answer(Json v) : value_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  Answer(OrderedJson v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // Compact JSON text, keys as the value holds them. Throws Json::exception for a text that is
  // not UTF-8 (the caller turns that into the call's error).
  std::string dump() const {
    return std::visit([](const auto& v) { return v.dump(); }, value_);
  }

  bool ordered() const { return std::holds_alternative<OrderedJson>(value_); }

  // The value as a Json (an ordered answer's keys are then ascending), for readers in the process.
  Json json() const& {
    if (const auto* plain = std::get_if<Json>(&value_)) return *plain;
    return Json(std::get<OrderedJson>(value_));
  }
  Json json() && {
    if (auto* plain = std::get_if<Json>(&value_)) return std::move(*plain);
    return Json(std::get<OrderedJson>(value_));
  }

 private:
  std::variant<Json, OrderedJson> value_;
};

}  // namespace orbitane
