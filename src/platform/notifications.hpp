#pragma once
// Desktop notifications: a short message the desktop shows outside the program's windows.
#include <cstdint>
#include <string>
#include <vector>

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

  // Hands the notification to the desktop's notification service and returns once it took it,
  // with the id the service gave it. Error: no service answers (no session bus, no notification
  // server), or it refused. May wait for the service: callers run it off the event loop.
  // Thread-safe (as are the others).
  virtual Result<std::uint32_t> show(const Notification& n) = 0;
  // Takes a notification it showed off the desktop; one already gone (closed by the user, or an
  // id it never gave) is no error. Error: the service refused.
  virtual Status close(std::uint32_t id) = 0;
  // The ids of the notifications it showed that are still on the desktop as far as it knows, in
  // the order they were shown.
  virtual std::vector<std::uint32_t> open() const = 0;
};

}  // namespace orbitane::platform
