#pragma once
// A second start of the program while it runs: its arguments reach the running instance, which
// brings a window forward and announces them at once.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace orbitane::app {

// The single-instance callback (event-loop thread). `cwd` is not used: a relative package path is
// forwarded as given.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The guard of this user's instance: a lock and socket in the runtime folder, named by the
// identifier and the application data folder (two starts that share a data folder are one
// instance; starts with separate data folders do not disturb each other).
shell::SingleInstanceOptions single_instance_options(std::string_view identifier);

// Claims the instance for a start with `args` (program path first) and logs an unguarded start.
// Error: a running instance holds the guard but did not take the start.
Result<shell::SingleInstance::Claim> claim_single_instance(std::string_view identifier, const std::vector<std::string>& args);

}  // namespace orbitane::app
