#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "platform/notifications.hpp"

namespace orbitane::platform {

// Keeps what it was asked to show; fails with `failure` when one is set.
class SimNotifications final : public Notifications {
 public:
  Status show(const Notification& n) override;
  std::vector<Notification> shown() const;
  void fail_with(std::string error);

 private:
  mutable std::mutex mu_;
  std::vector<Notification> shown_;
  std::string failure_;
};

std::shared_ptr<Notifications> make_sim_notifications();

}  // namespace orbitane::platform
