#pragma once
// JSON on nlohmann-json. `Json` keeps keys ascending (its object is a sorted map), so compact
// output of a Json is the "keys ascending" form; `OrderedJson` keeps keys in insertion order for
// records whose field order is declared.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orbitane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; keys ascending for Json, declared order for OrderedJson. Invalid UTF-8 in strings
// is replaced by U+FFFD instead of throwing.
std::string to_compact(const Json& j);
std::string to_compact(const OrderedJson& j);

// Parses text; the error is the parser's own message.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// The shortest decimal text that reads back as the same 32-bit float ("0.1", "1e-07", "3");
// NaN and infinities give "null".
std::string format_f32(float v);

// A JSON value that is written as format_f32(v): a number, or null when v is not finite.
Json f32_json(float v);

}  // namespace orbitane
