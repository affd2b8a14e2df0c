/*
 * Turns the URIs of a drop into local file paths: each entry loses its trailing line ending, then
 * path_of either decodes it or rejects it. A rejected entry is skipped without an error, so the
 * result can be shorter than the input.
 */
#include "shell/dropped_paths.hpp"

#include <cctype>
#include <optional>

namespace orbitane::shell {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> path_of(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
  }
  uri.remove_prefix(scheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  // The cut comes before decoding, so an escaped mark stays in the name: "/a%23b#c" becomes
  // "/a%23b" and then "/a#b".
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '%') {
      // An escape cut short or not hexadecimal rejects the whole URI, rather than yielding a path
      // to some other file.
      if (i + 2 >= uri.size()) return std::nullopt;
      const int hi = hex(uri[i + 1]), lo = hex(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> dropped_paths(const std::vector<std::string_view>& uris) {
  std::vector<std::string> out;
  for (std::string_view u : uris) {
    while (!u.empty() && (u.back() == '\r' || u.back() == '\n')) u.remove_suffix(1);
    if (auto p = path_of(u)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace orbitane::shell
