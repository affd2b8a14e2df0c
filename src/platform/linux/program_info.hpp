/*
 * Declares the Linux source of the running program's own path and the factory that returns it as a
 * ProgramInfo.
 */
#pragma once
#include <memory>

#include "platform/program_info.hpp"

namespace orbitane::platform {

// Reads /proc/self/exe.
class LinuxProgramInfo final : public ProgramInfo {
 public:
  Result<std::filesystem::path> executable_path() const override;
};

std::shared_ptr<ProgramInfo> make_linux_program_info();

}  // namespace orbitane::platform
