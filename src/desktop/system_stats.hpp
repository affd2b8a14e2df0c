#pragma once
// The long-lived system sampler behind `get_system_stats`: each refresh measures processor usage
// since the one before, so one sampler is kept for the whole run.
#include <memory>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/system_info.hpp"

namespace orbitane::desktop {

struct SystemSampler {
  std::shared_ptr<platform::SystemInfo> source;
  platform::SystemSample last;  // the most recent sample
};

struct SystemStatsState {
  // Starts with a first sample of memory and processor counters (the process table would go
  // unread, and reading it holds up start-up); a sample that cannot be taken leaves it empty, and
  // the next refresh tries again.
  explicit SystemStatsState(std::shared_ptr<platform::SystemInfo> source)
      : sampler(SystemSampler{source, source->sample_counters().value_or(platform::SystemSample{})}) {}
  Guarded<SystemSampler> sampler;
};

// {"cpu_usage", "memory_used", "memory_total", "memory_usage_percent"}: processor usage since the
// previous call (or since start-up), memory now. Refreshes the counters only, never the process
// table. Errors: "poisoned lock: another task failed inside"; the sampler's own when the counters
// cannot be read.
Result<OrderedJson> get_system_stats(SystemStatsState& state);

}  // namespace orbitane::desktop
