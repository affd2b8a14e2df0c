#pragma once
// The five commands answered on the event-loop thread: the exit request, two fixed replies, the
// theme file write and the window-manager attribute that turns off shake-to-minimise.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

// Settings of the built-in commands, registered as a shared state when the application is
// assembled.
struct BuiltinSettings {
  // The folder save_theme_to_file writes into. Relative paths are taken from the working folder.
  std::filesystem::path theme_dir = default_theme_dir();

  static std::filesystem::path default_theme_dir();
};

// The theme folder of the application's BuiltinSettings (the default when none is registered).
std::filesystem::path theme_dir_of(const shell::App& app);

// cmd_quit_app (no keys): asks the application to exit with code 0, then answers null.
Result<Json> cmd_quit_app(shell::App& app);

// greet {name}: "Hello, <name>! " and a closing sentence.
std::string greet(std::string_view name);

// ping_screen (no keys): "pong".
std::string ping_screen();

// save_theme_to_file {filename, content}: writes content to <theme_dir>/<filename>; answers
// "Theme saved to <path>". Refuses a name that is not a plain file name.
Result<std::string> save_theme_to_file(const std::filesystem::path& theme_dir, std::string_view filename,
                                       std::string_view content);

// The window-manager step behind cmd_disable_aero_shake: finds the window labelled `label`, takes
// its native handle and sets the shake attribute; a refusal by the window manager is only logged.
Status disable_aero_shake(shell::App& app, std::string_view label);

// cmd_disable_aero_shake {label}: disable_aero_shake, answered null.
Result<Json> cmd_disable_aero_shake(shell::App& app, std::string_view label);

}  // namespace orbitane::app
