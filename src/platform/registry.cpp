/*
 * Brings key paths to one spelling by dropping empty components and, for comparison, lower-casing
 * ASCII letters.
 */
#include "platform/registry.hpp"

namespace orbitane::platform {
namespace {

// A separator is added only between non-empty parts: appending "\a\\b\" to an empty string gives
// "a\b".
void append_components(std::string& out, std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(i, j - i));
    }
    i = j + 1;
  }
}

}  // namespace

std::string registry_join(std::string_view parent, std::string_view child) {
  std::string out;
  append_components(out, parent);
  append_components(out, child);
  return out;
}

// Joining with an empty child strips stray backslashes first; bytes outside A-Z stay unchanged.
std::string registry_fold(std::string_view path) {
  std::string out = registry_join(path, {});
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orbitane::platform
