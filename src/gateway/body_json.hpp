#pragma once
// Reading a request body as JSON for record decoding: a SAX pass that keeps every member of an
// object in arrival order, a repeated key included (so a record can refuse a duplicate field), and
// refuses nesting deeper than kMaxDepth.
#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::gateway {

inline constexpr std::size_t kMaxDepth = 128;

// The document, or the parser's message ("recursion limit exceeded" for too deep a nesting).
// Objects of the result may hold one key more than once: walk them with items(); find() answers
// the first member of a name.
Result<OrderedJson> parse_body_json(std::string_view text);

// The value as a plain document, keys ascending; of members that share a key the last one wins.
Json to_plain_json(const OrderedJson& v);

}  // namespace orbitane::gateway
