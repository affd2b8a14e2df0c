#pragma once
// The bodies of the desktop plug-ins' commands other than windows: start at login, global
// shortcuts, notifications, dialogs.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

// The platform services the application was assembled with. Throws when none are registered (a
// command then answers the text): nothing falls back to the machine's own.
platform::Platform& platform_of(shell::App& app);

// Start at login: an XDG autostart entry, "$XDG_CONFIG_HOME/autostart/<identifier>.desktop",
// starting this program with the autostart plug-in's arguments.
std::filesystem::path autostart_entry(const shell::App& app);
Status autostart_enable(shell::App& app);
Status autostart_disable(shell::App& app);
bool autostart_is_enabled(shell::App& app);

// The application's global shortcuts (the platform's).
platform::GlobalShortcuts& shortcuts(shell::App& app);
// Takes each combination in turn; each press and release goes to the page's channel `handler` as
// {"shortcut", "id", "state": "Pressed" | "Released"}. The first failure ends the call with its
// text (those taken before it stay taken).
Status register_shortcuts(shell::App& app, const std::vector<std::string>& list, const Json& handler,
                          std::string_view window);

// {"title", "body"?, "icon"?}, or a title text. Permission is always granted.
Status notify(shell::App& app, const Json& options);

// Dialogs ({"title", "defaultPath", "filters": [{"name", "extensions"}], "directory", "multiple"}):
// open answers null (cancelled), the path, or with "multiple" the list of paths; save null or the
// path; message shows the text with {"title", "kind": "info" | "warning" | "error"} and answers
// null once it is closed.
Result<Json> dialog_open(shell::App& app, const Json& options);
Result<Json> dialog_save(shell::App& app, const Json& options);
Status dialog_message(shell::App& app, const std::string& message, const Json& options);

}  // namespace orbitane::app
