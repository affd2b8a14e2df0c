/*
 * Answers processor and memory figures as JSON. Each call takes a new sample, compares it with the
 * stored one and then stores it for the next call, all under one lock.
 */
#include "desktop/system_stats.hpp"

namespace orbitane::desktop {

Result<OrderedJson> get_system_stats(SystemStatsState& state) {
  auto sampler = state.sampler.lock();
  if (!sampler) return fail_text("poisoned lock: another task failed inside");
  auto now = (*sampler)->source->sample_counters();
  if (!now) return fail_text(now.error());
  const platform::SystemSample& before = (*sampler)->last;
  float cpu = 0;
  // Counters that stood still or ran backwards give 0, which avoids a division by zero and
  // unsigned wrap. Busy up 50 and total up 200 gives 25.
  if (now->cpu_total > before.cpu_total && now->cpu_busy >= before.cpu_busy) {
    cpu = static_cast<float>(static_cast<double>(now->cpu_busy - before.cpu_busy) /
                             static_cast<double>(now->cpu_total - before.cpu_total) * 100.0);
  }
  const std::uint64_t total = now->memory_total;
  const std::uint64_t used = total >= now->memory_available ? total - now->memory_available : 0;
  const float percent = total == 0 ? 0.0f : static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  (*sampler)->last = std::move(*now);
  OrderedJson o = OrderedJson::object();
  o["cpu_usage"] = f32_json(cpu);
  o["memory_used"] = used;
  o["memory_total"] = total;
  o["memory_usage_percent"] = f32_json(percent);
  return o;
}

}  // namespace orbitane::desktop
