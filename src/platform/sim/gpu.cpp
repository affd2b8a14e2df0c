/*
 * Answers the driver question from an atomic flag and counts how often it is asked, so threads can
 * share one probe without a lock.
 */
#include "platform/sim/gpu.hpp"

namespace orbitane::platform {

SimGpuProbe::SimGpuProbe(bool present) : present_(present) {}

bool SimGpuProbe::driver_present() const {
  calls_.fetch_add(1, std::memory_order_relaxed);
  return present_.load();
}

void SimGpuProbe::set_present(bool present) { present_.store(present); }

int SimGpuProbe::calls() const { return calls_.load(); }

std::shared_ptr<GpuProbe> make_sim_gpu_probe() { return std::make_shared<SimGpuProbe>(); }

}  // namespace orbitane::platform
