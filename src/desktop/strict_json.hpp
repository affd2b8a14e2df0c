#pragma once
// JSON read for records that refuse a key given twice. The parse keeps the first value of a
// repeated key and remembers where the repetition was, so each record reader can refuse the keys it
// names while ignoring repeats among keys it does not read.
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbitane::desktop {

struct StrictJson {
  Json value;
  // JSON pointers ("/data/0/text") of the object members that were given more than once.
  std::set<std::string> repeated;

  bool is_repeated(const std::string& pointer) const { return repeated.contains(pointer); }
};

// Parses one JSON text (white space around it allowed). Error: the parser's message.
Result<StrictJson> parse_strict_json(std::string_view text);

// The JSON pointer of member `key` of the value at `pointer`, or of element `index`.
std::string pointer_to(const std::string& pointer, std::string_view key);
std::string pointer_to(const std::string& pointer, std::size_t index);

}  // namespace orbitane::desktop
