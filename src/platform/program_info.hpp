#pragma once
// Facts about the running program itself.
#include <filesystem>

#include "core/result.hpp"
#include "platform/sim_recorder.hpp"

namespace orbitane::platform {

class ProgramInfo {
 public:
  virtual ~ProgramInfo() = default;
  // The absolute path of the running executable. Error: the system cannot tell. Thread-safe.
  virtual Result<std::filesystem::path> executable_path() const = 0;
};

class LinuxProgramInfo final : public ProgramInfo {
 public:
  Result<std::filesystem::path> executable_path() const override;
};

// Answers the path it was given ("/opt/orbitane/orbitane" at first); records "executable_path";
// failure by "executable_path".
class SimProgramInfo final : public ProgramInfo, public SimRecorder {
 public:
  Result<std::filesystem::path> executable_path() const override;
  void set_executable_path(std::filesystem::path p);

 private:
  mutable std::mutex path_mu_;
  std::filesystem::path path_ = "/opt/orbitane/orbitane";
};

}  // namespace orbitane::platform
