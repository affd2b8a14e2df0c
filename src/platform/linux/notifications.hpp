#pragma once
#include <memory>
#include <string>

#include "platform/notifications.hpp"

namespace orbitane::platform {

// Through libnotify, on the session bus's notification service, as `app_name`.
std::shared_ptr<Notifications> make_linux_notifications(std::string app_name = "Orbitane");

}  // namespace orbitane::platform
