#pragma once
// A per-call progress channel: the web page that started a long job listens on it.
#include <memory>
#include <string_view>

#include "core/json.hpp"

namespace orbitane {

class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  // Delivers one message. Returns false when the listener is gone; a job that sees false stops and
  // answers kStopped. Thread-safe.
  virtual bool send(const Json& message) = 0;
};

using ProgressChannelPtr = std::shared_ptr<ProgressChannel>;

// The answer of a job whose channel could no longer be written.
inline constexpr std::string_view kStopped = "Stopped";

}  // namespace orbitane
