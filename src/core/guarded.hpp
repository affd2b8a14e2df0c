#pragma once
// A value behind a blocking lock that remembers a holder that failed: when code throws while
// holding the lock, the value may be half-changed, so later lock() calls report the lock as
// poisoned instead of handing the value out.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/result.hpp"

namespace orbitane {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& g) : owner_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free. Error when a former holder failed while holding it.
  Result<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return fail_text("lock poisoned");
    return Result<Guard>(std::in_place, std::move(g));
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mu_;
  T value_{};
  std::atomic<bool> poisoned_{false};  // written under mu_; poisoned() reads it without the lock
};

}  // namespace orbitane
