#include "app/log_format.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace orbitane::app {
namespace {

template <class S>
std::string list_of(std::span<const S> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += log::quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string quoted_list(std::span<const std::string> items) { return list_of(items); }
std::string quoted_list(std::span<const std::string_view> items) { return list_of(items); }

std::string optional_label(const std::optional<std::string>& label) {
  return label ? "Some(" + log::quoted(*label) + ")" : "None";
}

std::string loggable_argument(std::string_view arg) {
  // Whatever the form (a link without "//", a link inside an option's value, a bare path), what
  // follows a '?' or '#' may be a token: it never reaches the log.
  arg = arg.substr(0, arg.find_first_of("?#"));
  auto sep = arg.find("://");
  if (sep == std::string_view::npos) return std::string(arg);
  std::string_view rest = arg.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(arg.substr(0, sep + 3)) + std::string(authority) + std::string(path);
}

}  // namespace orbitane::app
