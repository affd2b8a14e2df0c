#pragma once
// Desktop notifications: a short message the desktop shows outside the program's windows.
#include <string>

#include "core/result.hpp"

namespace orbitane::platform {

struct Notification {
  std::string title;
  std::string body;  // empty: none
  std::string icon;  // an icon name or an absolute file path; empty: the program's own
};

class Notifications {
 public:
  Notifications() = default;
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;
  virtual ~Notifications() = default;

  // Hands the notification to the desktop's notification service and returns once it took it.
  // Error: no service answers (no session bus, no notification server), or it refused. May wait
  // for the service: callers run it off the event loop. Thread-safe.
  virtual Status show(const Notification& n) = 0;
};

}  // namespace orbitane::platform
