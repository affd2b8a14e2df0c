#pragma once
// A progress channel that keeps what it is sent, and can play a listener that went away.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"

namespace orbitane::test {

class RecordingChannel : public ProgressChannel {
 public:
  bool send(const Json& message) override {
    std::lock_guard lock(m_);
    if (closed_ || (deliver_limit_ && messages_.size() >= *deliver_limit_)) return false;
    messages_.push_back(message.is_string() ? message.get<std::string>() : message.dump());
    return true;
  }
  // Every later send fails.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  // The first n messages are delivered, the later ones fail.
  void close_after(std::size_t n) {
    std::lock_guard lock(m_);
    deliver_limit_ = n;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(m_);
    return messages_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> messages_;
  bool closed_ = false;
  std::optional<std::size_t> deliver_limit_;
};

}  // namespace orbitane::test
