#pragma once
#include "core/result.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

// The setup hook: runs once on the event-loop thread when the start-up windows exist. An error is
// fatal to the application.
Status on_setup(shell::App& app);

}  // namespace orbitane::app
