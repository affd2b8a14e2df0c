/*
 * Logs attribute calls and answers them from one failure text, both guarded by the same mutex.
 */
#include "platform/sim/window_attributes.hpp"

namespace orbitane::platform {

Status SimWindowAttributes::set_attribute(std::uint64_t handle, std::uint32_t attribute, std::uint32_t value) {
  std::lock_guard lk(mu_);
  calls_.push_back({handle, attribute, value});
  // The call is already logged by now, so calls() lists failed ones too.
  if (!failure_.empty()) return fail_text(failure_);
  return {};
}

std::vector<SimWindowAttributes::Call> SimWindowAttributes::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void SimWindowAttributes::set_failure(std::string failure) {
  std::lock_guard lk(mu_);
  failure_ = std::move(failure);
}

std::shared_ptr<WindowAttributes> make_sim_window_attributes() { return std::make_shared<SimWindowAttributes>(); }

}  // namespace orbitane::platform
