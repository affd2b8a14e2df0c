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

// The deepest nesting of arrays and objects a parsed text may have. Deeper texts (a hostile
// page's 50,000 nested arrays) are refused before any value is built: writing, copying or
// comparing such a value would recurse that deep.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses text; the error is the parser's own message, or nesting_error_text() for a text nested
// deeper than `max_depth`.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
Result<OrderedJson> parse_ordered_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
std::string nesting_error_text(std::size_t max_depth);
// The deepest nesting of arrays and objects in `text`, strings skipped (not a validation).
std::size_t json_depth(std::string_view text);

// What a value is, as a refusal names it: "null", "boolean `true`", "integer `5`", "floating
// point `2.5`", "string \"…\"" (cut after 48 bytes), "a sequence", "a map".
std::string describe_json(const Json& v);

// "invalid type: {describe_json(v)}, expected {expected}": the refusal of a value of the wrong
// JSON type.
std::string json_type_mismatch(const Json& v, std::string_view expected);

// The shortest decimal text that reads back as the same 32-bit float ("0.1", "1e-07", "3");
// NaN and infinities give "null".
std::string format_f32(float v);

// A JSON value that is written as format_f32(v): a number, or null when v is not finite.
Json f32_json(float v);

}  // namespace orbitane
