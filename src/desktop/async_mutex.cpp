/*
 * Passes the lock straight from holder to waiter: unlock() leaves held_ set while it hands
 * ownership to the front of the queue, so a newcomer cannot slip in between. mu_ guards only held_
 * and the queue and is dropped before a callback is posted.
 */
#include "desktop/async_mutex.hpp"

#include <memory>

#include <boost/asio/post.hpp>

namespace orbitane::desktop {

void AsyncMutex::Lock::release() {
  // Clearing owner_ first makes a second release do nothing.
  if (auto* m = std::exchange(owner_, nullptr)) m->unlock();
}

void AsyncMutex::async_lock(std::function<void(Lock)> f) {
  {
    std::lock_guard lk(mu_);
    if (held_) {
      waiters_.push_back(std::move(f));
      return;
    }
    held_ = true;
  }
  boost::asio::post(executor_, [this, f = std::move(f)] { f(Lock(this)); });
}

std::future<AsyncMutex::Lock> AsyncMutex::lock() {
  {
    std::lock_guard lk(mu_);
    if (!held_) {  // free: no trip through the executor
      held_ = true;
      std::promise<Lock> ready;
      ready.set_value(Lock(this));
      return ready.get_future();
    }
  }
  // std::function needs a copyable target, hence the shared promise; async_lock tests held_ again
  // under mu_.
  auto promise = std::make_shared<std::promise<Lock>>();
  auto fut = promise->get_future();
  async_lock([promise](Lock l) { promise->set_value(std::move(l)); });
  return fut;
}

void AsyncMutex::unlock() {
  std::function<void(Lock)> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Posted, so a long chain of holders never nests on one stack.
  boost::asio::post(executor_, [this, next = std::move(next)] { next(Lock(this)); });
}

}  // namespace orbitane::desktop
