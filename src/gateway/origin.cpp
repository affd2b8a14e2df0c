#include "gateway/origin.hpp"

#include <algorithm>

namespace orbitane::gateway {

bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

std::optional<std::string> shown_origin(const std::optional<std::string>& origin) {
  if (!origin) return std::nullopt;
  return is_visible_ascii(*origin) ? *origin : std::string();
}

bool is_app_origin(const std::optional<std::string>& origin, const std::vector<std::string>& app_origins) {
  if (!origin) return true;
  if (!is_visible_ascii(*origin) || *origin == "null") return false;
  return std::find(app_origins.begin(), app_origins.end(), *origin) != app_origins.end();
}

}  // namespace orbitane::gateway
