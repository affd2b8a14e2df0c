/*
 * Derives an archive's bare name by cutting its last extension, then a ".tar" left beneath it.
 */
#include "desktop/archive_names.hpp"

#include <filesystem>

namespace orbitane::desktop {

std::string archive_stem(std::string_view path) {
  std::string name = std::filesystem::path(path).filename().string();
  auto dot = name.rfind('.');
  // A leading dot starts a hidden name, so ".zip" stays whole.
  if (dot == std::string::npos || dot == 0) return name;
  std::string stem = name.substr(0, dot);
  auto inner = stem.rfind('.');
  if (inner != std::string::npos && inner > 0 && stem.substr(inner) == ".tar") stem.resize(inner);
  return stem;
}

}  // namespace orbitane::desktop
