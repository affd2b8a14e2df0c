#include "platform/cpu_topology.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

namespace fs = std::filesystem;

TEST(CpuTopology, HyperThreadsOfOneCoreCountOnce) {
  test::TempDir sys;
  // cpu0 and cpu1 are two threads of one core, cpu2 a core of its own, cpu3 on a second package.
  const std::pair<int, int> topo[] = {{0, 0}, {0, 0}, {0, 1}, {1, 0}};
  for (int cpu = 0; cpu < 4; ++cpu) {
    fs::path dir = sys / ("cpu" + std::to_string(cpu)) / "topology";
    fs::create_directories(dir);
    std::ofstream(dir / "physical_package_id") << topo[cpu].first << "\n";
    std::ofstream(dir / "core_id") << topo[cpu].second << "\n";
  }
  std::size_t n = physical_core_count(sys.path());
  // This process may not be allowed on all four.
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 3u);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_ISSET(0, &allowed) && CPU_ISSET(1, &allowed) && CPU_ISSET(2, &allowed) && CPU_ISSET(3, &allowed))
    EXPECT_EQ(n, 3u);
}

TEST(CpuTopology, WithoutTopologyTheLogicalCpusCount) {
  test::TempDir sys;
  EXPECT_GE(physical_core_count(sys / "missing"), 1u);
  EXPECT_GE(physical_core_count(), 1u);
}

}  // namespace
}  // namespace orbitane::platform
