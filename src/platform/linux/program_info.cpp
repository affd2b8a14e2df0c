/*
 * Gets the running program's path from the link the kernel keeps, with the error_code overload so
 * that failure becomes a Result, not an exception.
 */
#include "platform/linux/program_info.hpp"

namespace orbitane::platform {

Result<std::filesystem::path> LinuxProgramInfo::executable_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot determine the program path: {}", ec.message());
  return p;
}

std::shared_ptr<ProgramInfo> make_linux_program_info() { return std::make_shared<LinuxProgramInfo>(); }

}  // namespace orbitane::platform
