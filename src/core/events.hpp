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
  // As emit, for a record whose keys keep their declared order on the wire. The default sends it
  // with its keys ascending.
  virtual void emit_ordered(std::string_view event, const OrderedJson& payload) { emit(event, Json(payload)); }
};

}  // namespace orbitane
