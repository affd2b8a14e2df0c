#pragma once
// The filter language of the vector tables: the three predicate forms the knowledge base writes.
//
//   true                       every row
//   <column> = '<text>'        rows whose column equals the text
//   <column> LIKE '<pattern>'  rows whose column matches the pattern, case-sensitive: "%" stands
//                              for any run of characters, "_" for one, and "\" takes the next
//                              character literally ("\%", "\_", "\\")
//
// A text literal is single-quoted, a quote inside it written twice; keywords are case-insensitive
// and blanks around the parts are free. Anything else is refused. A parsed filter turns into SQL
// with its text as a bound parameter: no filter text ever becomes SQL text.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::kb {

struct Filter {
  enum class Kind { all, equals, like };
  Kind kind = Kind::all;
  std::string column;   // equals, like
  std::string literal;  // the unquoted text or pattern
};

// Error: "Invalid filter: {why}" naming the position or the part that is not understood.
Result<Filter> parse_filter(std::string_view text);

// A single-quoted literal of the filter language: quotes doubled.
std::string filter_literal(std::string_view text);

// The text with every LIKE wildcard and escape character escaped, so that as a LIKE pattern it
// matches itself only.
std::string escape_like(std::string_view text);

// The SQLite GLOB pattern that matches exactly what the LIKE pattern matches.
std::string like_to_glob(std::string_view pattern);

}  // namespace orbitane::kb
