#pragma once
// How many processor cores this process may run on, for sizing compute thread pools.
#include <cstddef>
#include <filesystem>

namespace orbitane::platform {

// The physical cores (distinct package and core ids, so hyper-threads count once) among the CPUs
// this process is allowed to run on, read from the sysfs CPU folder. Falls back to the number of
// allowed logical CPUs when the topology cannot be read. Never fails; at least 1. Thread-safe.
std::size_t physical_core_count(const std::filesystem::path& sys_cpu_dir = "/sys/devices/system/cpu");

}  // namespace orbitane::platform
