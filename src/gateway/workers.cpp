/*
 * Runs queued jobs on threads that come and go with the load, with the shared state guarded by
 * mu_. run() adds a job and wakes an idle worker or starts a new one. work() takes jobs until it
 * may end, then lists itself in finished_ for reap() or stop() to join.
 */
#include "gateway/workers.hpp"

#include "core/log.hpp"

namespace orbitane::gateway {

bool Workers::run(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stop_) return false;
  reap();
  jobs_.push_back(std::move(job));
  // With 1 idle worker and 1 job it has not yet picked up, a second job makes 2 > 1 and starts a
  // thread.
  if (jobs_.size() > idle_) {
    ++running_;
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    *it = std::thread([this, it] { work(it); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void Workers::stop() {
  std::unique_lock lk(mu_);
  stop_ = true;
  wake_.notify_all();
  ended_.wait(lk, [this] { return running_ == 0; });
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  finished_.clear();
}

void Workers::work(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool woke = wake_.wait_for(lk, kIdleEnd, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::errf("[ChatServer] ❌ request failed: {}", e.what());
      }
      lk.lock();
      continue;
    }
    if (stop_ || (!woke && running_ > kKeepIdle)) break;
  }
  --running_;
  finished_.push_back(self);
  ended_.notify_all();
}

void Workers::reap() {
  for (auto it : finished_) {
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

}  // namespace orbitane::gateway
