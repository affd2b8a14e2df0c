#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "platform/notifications.hpp"

namespace orbitane::platform {

// Keeps what it was asked to show; fails with `failure` when one is set.
class SimNotifications final : public Notifications {
 public:
  Result<std::uint32_t> show(const Notification& n) override;
  Status close(std::uint32_t id) override;
  std::vector<std::uint32_t> open() const override;
  // The user closes it on the desktop.
  void dismiss(std::uint32_t id);
  std::vector<Notification> shown() const;
  void fail_with(std::string error);

 private:
  mutable std::mutex mu_;
  std::vector<Notification> shown_;
  std::string failure_;
  std::vector<std::uint32_t> open_;
  std::uint32_t next_ = 1;
};

std::shared_ptr<Notifications> make_sim_notifications();

}  // namespace orbitane::platform
