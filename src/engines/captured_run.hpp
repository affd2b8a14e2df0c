#pragma once
// Runs a program to its end with its standard output and standard error captured.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbitane::engines {

struct CapturedRun {
  int exit_code = 0;  // 128 + the signal for a program ended by one
  std::string out;
  std::string err;
};

// Error: the program could not be started (the reason).
Result<CapturedRun> run_captured(platform::Processes& processes, const std::string& program, const std::vector<std::string>& args);
// The same with the child's working folder and environment from `options` (its pipes are set here).
Result<CapturedRun> run_captured(platform::Processes& processes, const std::string& program,
                                 const std::vector<std::string>& args, platform::SpawnOptions options);

}  // namespace orbitane::engines
