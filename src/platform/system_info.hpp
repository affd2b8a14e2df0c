#pragma once
// Samples of the machine: physical memory, processor time counters and the process table.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

struct ProcessSample {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t memory = 0;  // resident bytes
};

struct SystemSample {
  std::uint64_t memory_total = 0;      // bytes
  std::uint64_t memory_available = 0;  // bytes
  // Processor time of all cores since boot, in clock ticks: busy and in all. Usage between two
  // samples is the busy difference over the total difference.
  std::uint64_t cpu_busy = 0;
  std::uint64_t cpu_total = 0;
  std::vector<ProcessSample> processes;
};

class SystemInfo {
 public:
  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;
  virtual ~SystemInfo() = default;

  // Takes a full sample. Processes that end while they are read are left out. Error: the memory
  // or processor counters cannot be read. Thread-safe; each call is a fresh sample.
  virtual Result<SystemSample> sample() = 0;
};

}  // namespace orbitane::platform
