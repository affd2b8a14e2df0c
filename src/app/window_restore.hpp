#pragma once
// Bringing a window of the interface to the front (tray click, second start).
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace orbitane::app {

// Tried in this order by both callers.
inline constexpr std::array<std::string_view, 3> kRestoreCandidates = {"onboarding", "login", "main"};

// Unminimises, shows and focuses the first of `labels` that names a window (each step attempted
// even when an earlier one failed); returns its label, or none when no label names a window.
// Runs on the event-loop thread.
std::optional<std::string> restore_main_window(shell::App& app, std::span<const std::string_view> labels);

}  // namespace orbitane::app
