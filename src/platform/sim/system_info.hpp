#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "platform/sim/sim_recorder.hpp"
#include "platform/system_info.hpp"

namespace orbitane::platform {

// Answers the sample it was given (an empty one at first), the counters alone for
// sample_counters(); records "sample", "sample_counters" and "kill <pid>"; failures by "sample"
// and "sample_counters". kill() ends a process of the sample whose start matches (it leaves the
// table and its image path goes) and answers what set_kill_outcome() set for its pid otherwise; 100 ticks per second;
// image paths as set_image_path() set them.
class SimSystemInfo final : public SystemInfo, public SimRecorder {
 public:
  Result<SystemSample> sample() override;
  Result<SystemSample> sample_counters() override;
  std::uint64_t ticks_per_second() override { return 100; }
  KillOutcome kill(std::uint32_t pid, std::uint64_t start_ticks) override;
  void set_sample(SystemSample s);
  void set_kill_outcome(std::uint32_t pid, KillOutcome outcome);
  std::optional<std::string> image_path(std::uint32_t pid) override;
  void set_image_path(std::uint32_t pid, std::string path);

 private:
  std::mutex sample_mu_;
  SystemSample sample_;
  std::map<std::uint32_t, KillOutcome> outcomes_;
  std::map<std::uint32_t, std::string> images_;
};

std::shared_ptr<SystemInfo> make_sim_system_info();

}  // namespace orbitane::platform
