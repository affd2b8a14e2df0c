/*
 * Hands the call to the Linux process service.
 */
#include "support/spawn.hpp"

#include "platform/linux/process.hpp"

namespace orbitane::test {

Result<std::unique_ptr<platform::ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& args,
                                                      const platform::SpawnOptions& options) {
  // Made on the first call and shared by all later ones.
  static platform::LinuxProcesses processes;
  return processes.spawn(program, args, options);
}

}  // namespace orbitane::test
