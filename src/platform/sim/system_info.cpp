#include "platform/sim/system_info.hpp"

namespace orbitane::platform {

Result<SystemSample> SimSystemInfo::sample() {
  if (auto st = record("sample", "sample"); !st) return fail_text(st.error());
  std::lock_guard lk(sample_mu_);
  return sample_;
}

void SimSystemInfo::set_sample(SystemSample s) {
  std::lock_guard lk(sample_mu_);
  sample_ = std::move(s);
}

std::shared_ptr<SystemInfo> make_sim_system_info() { return std::make_shared<SimSystemInfo>(); }

}  // namespace orbitane::platform
