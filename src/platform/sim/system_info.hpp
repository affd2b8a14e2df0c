#pragma once
#include <memory>
#include <mutex>

#include "platform/sim/sim_recorder.hpp"
#include "platform/system_info.hpp"

namespace orbitane::platform {

// Answers the sample it was given (an empty one at first); records "sample"; failure by "sample".
class SimSystemInfo final : public SystemInfo, public SimRecorder {
 public:
  Result<SystemSample> sample() override;
  void set_sample(SystemSample s);

 private:
  std::mutex sample_mu_;
  SystemSample sample_;
};

std::shared_ptr<SystemInfo> make_sim_system_info();

}  // namespace orbitane::platform
