#pragma once
// Errors are values: a Result holds either the value or the error text shown to the caller.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orbitane {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// The error side of a Result: `return fail("Failed to open: {}", why);`
template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}

inline std::unexpected<std::string> fail_text(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// "prefix: cause", the usual shape of an error text.
inline std::string with_cause(std::string_view prefix, std::string_view cause) {
  std::string s(prefix);
  s += cause;
  return s;
}

}  // namespace orbitane
