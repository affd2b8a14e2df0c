/*
 * Hands out notification ids and keeps two lists under one mutex: what was shown so far, and which
 * ids are still open. A failure text, while not empty, makes show and close fail before they
 * change either list.
 */
#include "platform/sim/notifications.hpp"

namespace orbitane::platform {

Result<std::uint32_t> SimNotifications::show(const Notification& n) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail_text(failure_);
  shown_.push_back(n);
  open_.push_back(next_);
  return next_++;
}

Status SimNotifications::close(std::uint32_t id) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail_text(failure_);
  // Closing an id that is not open succeeds and changes nothing.
  std::erase(open_, id);
  return {};
}

// Works even while a failure is set, unlike close().
void SimNotifications::dismiss(std::uint32_t id) {
  std::lock_guard lk(mu_);
  std::erase(open_, id);
}

std::vector<std::uint32_t> SimNotifications::open() const {
  std::lock_guard lk(mu_);
  return open_;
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
