#pragma once
#include <memory>

#include "platform/process.hpp"

namespace orbitane::platform {

// fork and exec from one thread of the process kept for it (started on first use, alive until
// the process ends), so that PR_SET_PDEATHSIG, which fires when the forking thread ends, ends the
// child with the process and not with the thread that asked. Each child gets a session of its own
// (no terminal), the default signal dispositions and an empty signal mask.
class LinuxProcesses final : public Processes {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& args,
                                              const SpawnOptions& options = {}) override;
};

std::shared_ptr<Processes> make_linux_processes();

}  // namespace orbitane::platform
