#pragma once
// The process's resident memory, for tests that check nothing is kept (never under the
// sanitizers, whose own memory would be measured).
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace orbitane::test {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace orbitane::test
