#pragma once
// Events from the backend to every window of the interface.
#include <string_view>

#include "core/json.hpp"

namespace orbitane {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `event` with `payload` to all windows. Thread-safe; never blocks on a slow window.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace orbitane
