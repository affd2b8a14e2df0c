#pragma once
// Window control: set a window's state by title or class, and focus a window by title.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "desktop/desktop_settings.hpp"
#include "platform/platform.hpp"

namespace orbitane::desktop {

// The process whose windows a title holding "qq" also matches (an instant-messaging program).
inline constexpr std::string_view kQqProcess = "QQ.exe";
inline constexpr int kSetStateAttempts = 5;

// Finds the window (five attempts, settings.attempt_wait apart) and maximises, minimises, restores
// or focuses it. The answer is the status text and " window (Attempt N)". Blocks for the waits.
Result<std::string> window_set_state(platform::Platform& platform, const DesktopSettings& settings,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& class_name, const std::string& action);

// The same without holding a thread through the waits: each attempt runs on the runtime's
// blocking pool and the waits are timers. `done` gets the answer once, on a runtime thread.
void window_set_state_later(Runtime& runtime, std::shared_ptr<platform::Platform> platform, DesktopSettings settings,
                            std::optional<std::string> title, std::optional<std::string> class_name,
                            std::string action, std::function<void(Result<std::string>)> done);

// Brings the first shown window whose title contains the text (else whose process name matches
// it) to the front. Answers true.
Result<bool> cmd_focus_window_by_title(platform::Platform& platform, const std::string& window_title);

}  // namespace orbitane::desktop
