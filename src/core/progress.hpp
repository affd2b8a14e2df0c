#pragma once
// A per-call progress channel: the web page that started a long job listens on it.
#include <cstdint>
#include <memory>
#include <string>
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
// The answer of a job that saw its cancel request.
inline constexpr std::string_view kCancelled = "Cancelled";

// The messages of long jobs, each one JSON string, lower case, without spaces.
namespace progress {

inline Json starting() { return "starting"; }
inline Json checking() { return "checking"; }
// p percent of the file are on disk, in decimal digits only.
inline Json downloading(std::uint32_t percent) { return "downloading:" + std::to_string(percent); }
// The job moves on to download source n, counted from 1.
inline Json retrying(std::uint32_t n) { return "retrying:" + std::to_string(n); }
inline Json extracting() { return "extracting"; }
inline Json installing() { return "installing"; }
// Always the last message of a job that succeeded.
inline Json completed() { return "completed"; }

}  // namespace progress

}  // namespace orbitane
