#pragma once
// The shell plug-in and the opener: programs of the shell scope run with an argument list (no
// shell ever reads the arguments), and addresses and files handed to the desktop's opener.
#include <string>
#include <string_view>
#include <vector>

#include "context/authority.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/launcher.hpp"
#include "platform/process.hpp"

namespace orbitane::app::plugins {

// Runs the scope's program named `program` to its end: {code, signal, stdout, stderr}. A name
// outside the scope answers "program not allowed on the configured shell scope: <name>"; a
// program this machine lacks answers the start error and nothing else runs. options: cwd (an
// absolute folder), env (texts by name).
Result<Json> shell_execute(platform::Processes& processes, const context::Authority& authority,
                           context::ScopeSet scopes, std::string_view program, const std::vector<std::string>& args,
                           const Json& options);

// A URL of the opener's scope (mail, telephone, http, https) in the desktop's handler for it.
Status open_url(platform::Launcher& launcher, const context::Authority& authority, context::ScopeSet scopes,
                std::string_view url, const std::optional<std::string>& with);
// A file or folder admitted by the call's path scopes, in the desktop's program for it.
Status open_path(platform::Launcher& launcher, const context::Authority& authority, context::ScopeSet scopes,
                 std::string_view path, const std::optional<std::string>& with);
// The folder holding `path` in the file manager.
Status reveal_item_in_dir(platform::Launcher& launcher, std::string_view path);

}  // namespace orbitane::app::plugins
