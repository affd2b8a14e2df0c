/*
 * Stateless helpers over listed windows: a substring test, a name to show and a filter.
 */
#include "desktop/window_search.hpp"

#include "core/utf8.hpp"

namespace orbitane::desktop {

bool contains_lower(std::string_view text, std::string_view needle_lower) {
  return utf8::to_lower(text).find(needle_lower) != std::string::npos;
}

// The view points into `w`, so `w` must outlive it and stay unchanged.
std::string_view application_name(const platform::TopLevelWindow& w) {
  return w.process_name.empty() ? std::string_view(w.class_name) : std::string_view(w.process_name);
}

std::vector<platform::TopLevelWindow> capturable_windows(const std::vector<platform::TopLevelWindow>& all) {
  std::vector<platform::TopLevelWindow> out;
  for (const auto& w : all) {
    // Windows are copied, so the result does not depend on `all` afterwards.
    if (w.visible && !w.minimized && !w.tool_window && w.width > 0 && w.height > 0) out.push_back(w);
  }
  return out;
}

}  // namespace orbitane::desktop
