#pragma once
// Samples of the machine: physical memory, processor time counters and the process table; and
// ending a process of that table.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

struct ProcessSample {
  std::uint32_t pid = 0;
  std::string name;               // the program's full name (not cut to the kernel's 15 bytes)
  std::uint64_t memory = 0;       // resident bytes
  std::uint64_t cpu_ticks = 0;    // processor time in user and system mode, in clock ticks
  char state = '?';               // the kernel's state letter: R, S, D, Z, T, t, X, I, ...
  std::uint64_t start_ticks = 0;  // start after boot, in clock ticks: with the pid, one process
};

struct SystemSample {
  std::uint64_t memory_total = 0;      // bytes
  std::uint64_t memory_available = 0;  // bytes
  // Processor time of all cores since boot, in clock ticks: busy and in all. Usage between two
  // samples is the busy difference over the total difference.
  std::uint64_t cpu_busy = 0;
  std::uint64_t cpu_total = 0;
  std::chrono::steady_clock::time_point taken;  // when the sample was taken
  std::vector<ProcessSample> processes;         // empty for a sample of the counters alone
};

enum class KillOutcome { killed, not_found, refused };

class SystemInfo {
 public:
  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;
  virtual ~SystemInfo() = default;

  // Takes a full sample. Processes that end while they are read are left out. Error: the memory
  // or processor counters cannot be read. Thread-safe; each call is a fresh sample.
  virtual Result<SystemSample> sample() = 0;
  // The memory and processor counters alone; the process table is not read.
  virtual Result<SystemSample> sample_counters() = 0;
  // Clock ticks per second of the processor times.
  virtual std::uint64_t ticks_per_second() = 0;
  // Ends process `pid` forcibly, provided it is still the process that started at `start_ticks`
  // (a pid taken over by a new process is left alone: not_found). refused: the system does not
  // let us (another user's process). Thread-safe.
  virtual KillOutcome kill(std::uint32_t pid, std::uint64_t start_ticks) = 0;
  // The full path of the program file that process `pid` runs (never cut); nothing when the
  // process is gone or not ours to read. Thread-safe.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
};

}  // namespace orbitane::platform
