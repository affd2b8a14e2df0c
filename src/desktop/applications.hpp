#pragma once
// Starting applications, documents and addresses for the user, and the system message box.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/launcher.hpp"
#include "platform/message_box.hpp"

namespace orbitane::desktop {

// Opens `path`: an address (scheme:value) through the desktop's opener; an executable program
// (a file with the execute permission, or a bare name found on PATH) started directly with `args`
// as its argument list; a desktop entry file (".desktop") by starting the program of its Exec line
// (field codes left out) with `args` after its own; anything else through the opener (which takes no arguments). The started
// program is detached and outlives Orbitane; nothing passes through a shell. Answers a status text
// ("Opened via URI Protocol: ", "executable started: ", "application entry started: ", "Fallback: Opened via Shell: ", "Opened
// via Shell (Default Association): " followed by the path) or fails with "Failed to open URI
// protocol: ", "Failed to start executable: ", "Failed to start application entry: ", "Direct launch failed (...), Shell fallback
// failed: " or "Failed to shell open: " and the system's text.
Result<Json> open_local_application(platform::Launcher& launcher, const std::string& path,
                                    const std::optional<std::vector<std::string>>& args);

// Whether `path` is an address rather than a file path: it holds a colon and is not a drive path
// (letter, colon), a UNC path or an absolute or relative file path.
bool is_uri(std::string_view path);

// The message box: true when the user chose OK. `level` "error" or "warning" (any letter case)
// picks that icon, anything else the information icon.
bool cmd_show_system_modal(platform::MessageBox& box, const std::string& title, const std::string& message,
                           const std::string& level);

}  // namespace orbitane::desktop
