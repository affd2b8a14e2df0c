#pragma once
// The waits and places of the capture, window, input and clipboard commands. The defaults are the
// program's; tests shorten the waits (never skip them). Registered as a shared state when a test
// or a launch option changes them; commands use the defaults otherwise.
#include <chrono>
#include <filesystem>
#include <optional>

namespace orbitane::desktop {

struct DesktopSettings {
  // Screen capture: after a named window was restored and raised, before it is captured.
  std::chrono::milliseconds raise_wait{150};
  // window_set_state: between two attempts to find the window.
  std::chrono::milliseconds attempt_wait{400};
  // The forced focus: between minimising and restoring.
  std::chrono::milliseconds force_focus_pause{10};
  // input_mouse_double_click: between the two clicks.
  std::chrono::milliseconds double_click_pause{50};
  // The clipboard: between two attempts to open it while another program holds it.
  std::chrono::milliseconds clipboard_retry_pause{5};
  // zlib level of saved screenshots (0 to 9); bench/capture_bench.cpp weighs time against size.
  int png_level = 3;
  // The data root below which screenshots are saved; unset: the program's default data root.
  std::optional<std::filesystem::path> data_root;
};

}  // namespace orbitane::desktop
