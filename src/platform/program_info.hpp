#pragma once
// Facts about the running program itself.
#include <filesystem>

#include "core/result.hpp"

namespace orbitane::platform {

class ProgramInfo {
 public:
  ProgramInfo() = default;
  ProgramInfo(const ProgramInfo&) = delete;
  ProgramInfo& operator=(const ProgramInfo&) = delete;
  virtual ~ProgramInfo() = default;

  // The absolute path of the running executable. Error: the system cannot tell. Thread-safe.
  virtual Result<std::filesystem::path> executable_path() const = 0;
};

}  // namespace orbitane::platform
