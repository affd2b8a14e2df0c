#include "platform/sim/notifications.hpp"

namespace orbitane::platform {

Status SimNotifications::show(const Notification& n) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail_text(failure_);
  shown_.push_back(n);
  return {};
}

std::vector<Notification> SimNotifications::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

void SimNotifications::fail_with(std::string error) {
  std::lock_guard lk(mu_);
  failure_ = std::move(error);
}

std::shared_ptr<Notifications> make_sim_notifications() { return std::make_shared<SimNotifications>(); }

}  // namespace orbitane::platform
