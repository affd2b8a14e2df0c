#pragma once
// A cancel request shared between a long job and whoever may stop it. Thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orbitane {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Raises the flag and wakes every wait_for.
  void cancel() {
    {
      std::lock_guard lock(m_);
      flag_.store(true);
    }
    cv_.notify_all();
  }
  // Lowers the flag; a job does this when it starts, so a request made while nothing ran is forgotten.
  void reset() { flag_.store(false); }
  bool cancelled() const { return flag_.load(); }

  // Sleeps for `d` unless cancelled first. Returns true when the flag is raised (at once when it
  // already is).
  bool wait_for(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [this] { return flag_.load(); });
  }

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
};

}  // namespace orbitane
