#pragma once
// Starts a real child process for a test (the machine's process service).
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orbitane::test {

Result<std::unique_ptr<platform::ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& args,
                                                      const platform::SpawnOptions& options = {});

}  // namespace orbitane::test
