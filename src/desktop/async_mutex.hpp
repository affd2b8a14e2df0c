#pragma once
// A lock that is waited for without holding a thread: a waiter is called back, on the runtime's
// executor, once the lock is its own. Holders are served first come, first served.
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

namespace orbitane::desktop {

class AsyncMutex {
 public:
  // Ownership of the lock; releasing it (or destroying it) hands the lock to the next waiter.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    Lock(const Lock&) = delete;
    ~Lock() { release(); }
    bool owns(const AsyncMutex& m) const { return owner_ == &m; }
    void release();

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* m) : owner_(m) {}
    AsyncMutex* owner_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Calls `f` with the lock once it is free; `f` runs on the executor, never inside this call.
  // The mutex must outlive every lock and waiter. Thread-safe.
  void async_lock(std::function<void(Lock)> f);
  // The same, for a caller that may block: the future is ready once the lock is the caller's.
  std::future<Lock> lock();

 private:
  void unlock();
  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::function<void(Lock)>> waiters_;
};

}  // namespace orbitane::desktop
