#include "platform/linux/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace orbitane::platform {
namespace {

class LinuxNotifications final : public Notifications {
 public:
  explicit LinuxNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

  Status show(const Notification& n) override {
    std::lock_guard lk(mu_);
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return fail_text("cannot reach the notification service");
    NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(),
                                                       n.icon.empty() ? nullptr : n.icon.c_str());
    GError* error = nullptr;
    const bool ok = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!ok) {
      std::string e = error ? error->message : "the notification service refused it";
      if (error) g_error_free(error);
      return fail("cannot show the notification: {}", e);
    }
    return {};
  }

 private:
  std::string app_name_;
  std::mutex mu_;  // libnotify's own state is not thread-safe
};

}  // namespace

std::shared_ptr<Notifications> make_linux_notifications(std::string app_name) {
  return std::make_shared<LinuxNotifications>(std::move(app_name));
}

}  // namespace orbitane::platform
