#pragma once
// How the capture and window commands look at the desktop's windows: lower-cased substring tests
// and the windows a capture can take.
#include <string>
#include <string_view>
#include <vector>

#include "platform/top_level_windows.hpp"

namespace orbitane::desktop {

// True when `text`, lower-cased, contains `needle_lower` (already lower-cased). An empty needle is
// contained in every text.
bool contains_lower(std::string_view text, std::string_view needle_lower);

// The name a capture gives a window's application: its process's file name, else its class.
std::string_view application_name(const platform::TopLevelWindow& w);

// The windows a screen capture can take, in the listing's order: shown (visible, not
// minimised), not tool windows, with an area.
std::vector<platform::TopLevelWindow> capturable_windows(const std::vector<platform::TopLevelWindow>& all);

}  // namespace orbitane::desktop
