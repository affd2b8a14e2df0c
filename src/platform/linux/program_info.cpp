#include "platform/program_info.hpp"

namespace orbitane::platform {

Result<std::filesystem::path> LinuxProgramInfo::executable_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot determine the program path: {}", ec.message());
  return p;
}

}  // namespace orbitane::platform
