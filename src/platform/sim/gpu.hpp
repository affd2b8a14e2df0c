#pragma once
// A scriptable GPU probe: answers what the test set, and counts the questions.
#include <atomic>
#include <memory>

#include "platform/gpu.hpp"

namespace orbitane::platform {

class SimGpuProbe final : public GpuProbe {
 public:
  explicit SimGpuProbe(bool present = false);

  bool driver_present() const override;
  void set_present(bool present);
  // How often driver_present() was asked.
  int calls() const;

 private:
  std::atomic<bool> present_;
  mutable std::atomic<int> calls_{0};
};

std::shared_ptr<GpuProbe> make_sim_gpu_probe();

}  // namespace orbitane::platform
