#pragma once
#include <memory>

#include "platform/system_info.hpp"

namespace orbitane::platform {

// Reads /proc/meminfo, /proc/stat and each /proc/<pid>/{comm,statm}.
class LinuxSystemInfo final : public SystemInfo {
 public:
  Result<SystemSample> sample() override;
};

std::shared_ptr<SystemInfo> make_linux_system_info();

}  // namespace orbitane::platform
