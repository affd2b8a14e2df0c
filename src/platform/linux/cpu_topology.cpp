/*
 * Counts the distinct (package, core) pairs among the logical CPUs this process may run on, so
 * hardware threads sharing a core count once. When no topology can be read it falls back to the
 * number of allowed CPUs, and to 1 when that is unknown too.
 */
#include "platform/cpu_topology.hpp"

#include <sched.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace orbitane::platform {
namespace {

bool read_number(const std::filesystem::path& file, long& out) {
  std::ifstream in(file);
  return static_cast<bool>(in >> out);
}

}  // namespace

std::size_t physical_core_count(const std::filesystem::path& sys_cpu_dir) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  bool have_mask = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::size_t logical = have_mask ? static_cast<std::size_t>(CPU_COUNT(&allowed)) : 0;

  std::set<std::pair<long, long>> cores;  // (package, core)
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (have_mask && !CPU_ISSET(cpu, &allowed)) continue;
    std::filesystem::path topo = sys_cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    long package = 0, core = 0;
    // Core ids can repeat between packages, so (0, 0) and (1, 0) are two cores; a CPU lacking
    // either number is skipped.
    if (!read_number(topo / "physical_package_id", package) || !read_number(topo / "core_id", core)) continue;
    cores.emplace(package, core);
  }
  if (!cores.empty()) return cores.size();
  return logical > 0 ? logical : 1;
}

}  // namespace orbitane::platform
