#pragma once
// Threads for the routes that wait (on the database, the model or a provider): an idle one takes
// the next job at once, a new one starts when none is idle, and one idle for a while ends, except
// the first few. A job may run for as long as a stream lasts, so there is no fixed number.
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orbitane::gateway {

class Workers {
 public:
  Workers() = default;
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `job` on a worker. False (and the job dropped) once stop() was called.
  bool run(std::function<void()> job);
  // Lets the workers finish their jobs and what is queued, then joins them. Idempotent.
  void stop();

 private:
  static constexpr unsigned kKeepIdle = 8;
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  void work(std::list<std::thread>::iterator self);
  void reap();  // joins the workers that ended; with mu_ held

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  unsigned idle_ = 0;
  unsigned running_ = 0;
  bool stop_ = false;
};

}  // namespace orbitane::gateway
