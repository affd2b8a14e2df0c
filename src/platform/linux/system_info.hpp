#pragma once
#include <memory>

#include "platform/system_info.hpp"

namespace orbitane::platform {

// Reads /proc/meminfo, /proc/stat and each /proc/<pid>/{stat,cmdline}; kills through a pidfd.
class LinuxSystemInfo final : public SystemInfo {
 public:
  Result<SystemSample> sample() override;
  Result<SystemSample> sample_counters() override;
  std::uint64_t ticks_per_second() override;
  KillOutcome kill(std::uint32_t pid, std::uint64_t start_ticks) override;
  std::optional<std::string> image_path(std::uint32_t pid) override;
};

std::shared_ptr<SystemInfo> make_linux_system_info();

}  // namespace orbitane::platform
