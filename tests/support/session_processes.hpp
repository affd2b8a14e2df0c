#pragma once
// Finding the processes of a test desktop: every program a DesktopSession starts, and whatever
// those start in turn, carries the session's private runtime folder in its environment.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orbitane::test {

// The environment entry that marks the processes of the session with private folder `dir`.
std::string session_marker(const std::filesystem::path& dir);

// The pids of the live processes (not zombies) whose initial environment holds `entry` exactly
// ("NAME=value"), leaving out this process. Processes whose environment cannot be read are
// left out.
std::vector<pid_t> processes_with_env(const std::string& entry);

}  // namespace orbitane::test
