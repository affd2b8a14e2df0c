#pragma once
// The shell plug-ins' commands as the pages call them, "plugin:<name>|<command>": one row per key
// with a body, written like the command catalogue's rows (app/command_rows.hpp) and dispatched
// the same way. Which pages may call a key, and the scopes its call then carries
// (CommandContext::scopes), come from the permission authority, whose table names every plug-in
// key; a granted key without a row here answers that it is not implemented yet.
#include <span>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/command_index.hpp"

namespace orbitane::app {

// The rows, in byte order of their keys.
std::span<const CommandSpec> plugin_catalogue();
// The desktop plug-ins' rows (desktop_plugin_rows.cpp), in byte order of their keys.
std::span<const CommandSpec> desktop_plugin_rows();
const CommandIndex& plugin_index();

// Registers the shared states the plug-ins' bodies use; `links` are the deep links the program
// was started with.
void manage_plugin_states(shell::App& app, std::vector<std::string> links);

// The plug-in keys of the permission manifests that have no body yet, in byte order.
std::vector<std::string> unimplemented_plugin_keys();

}  // namespace orbitane::app
