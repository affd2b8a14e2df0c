#pragma once
// Writing JSON text directly, for answers made while their values are read (rows of a query): the
// same bytes the JSON library would write for the value, without building the value first.
#include <string>
#include <string_view>

namespace orbitane {

// Appends `text` as a JSON string, escaped as to_compact escapes it (quote, backslash and control
// characters; everything else as it is). Bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// Appends a double as to_compact writes it ("1.5", "2.0", "1e+20"), null when it is not finite.
void append_json_number(std::string& out, double v);

}  // namespace orbitane
