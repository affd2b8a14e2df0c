#pragma once
// Waiting for a condition another process brings about (a window manager taking a window on, a
// cursor changing): `pred` is asked again every 10 ms until it holds or `timeout` has passed.
#include <chrono>
#include <optional>
#include <thread>

#include "platform/top_level_windows.hpp"

namespace orbitane::test {

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The window `id` as `windows` lists it now; nothing when it is not listed or the list failed.
inline std::optional<platform::TopLevelWindow> listed_window(platform::TopLevelWindows& windows, platform::WindowId id) {
  auto all = windows.list();
  if (!all) return std::nullopt;
  for (auto& w : *all) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

}  // namespace orbitane::test
