#pragma once
// The long-lived system sampler behind `get_system_stats`: each refresh measures processor usage
// since the one before, so one sampler is kept for the whole run.
#include <memory>

#include "core/guarded.hpp"
#include "platform/system_info.hpp"

namespace orbitane::desktop {

struct SystemSampler {
  std::shared_ptr<platform::SystemInfo> source;
  platform::SystemSample last;  // the most recent sample
};

struct SystemStatsState {
  // Starts with a full first sample (memory, processor counters, process table); a sample that
  // cannot be taken leaves it empty, and the next refresh tries again.
  explicit SystemStatsState(std::shared_ptr<platform::SystemInfo> source)
      : sampler(SystemSampler{source, source->sample().value_or(platform::SystemSample{})}) {}
  Guarded<SystemSampler> sampler;
};

}  // namespace orbitane::desktop
