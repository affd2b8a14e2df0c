#include "core/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"

namespace orbitane {
namespace asio = boost::asio;

namespace {
unsigned pick(unsigned v, unsigned dflt) { return v ? v : dflt; }
using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

// The blocking pool: queued work taken by a fixed set of threads, the next piece going to the
// thread that went idle last. Woken in turn (as threads waiting on one queue are), each piece
// would start on a thread and often a core whose caches have gone cold: a page's SQL calls, made
// one after another, took about five times as long as on one warm thread.
class WarmPool {
 public:
  void post(std::function<void()> f) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(f));
    wake_one();
  }

  // The body of each of the pool's threads; returns once the pool is stopped.
  void run(const char* what) {
    Idle self;
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        self.cv.wait(lk, [&] { return self.woken; });
        continue;
      }
      std::function<void()> f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        f();
      } catch (const std::exception& e) {
        // Work that throws must not take the thread with it.
        log::errf("[Runtime] {} failed: {}", what, e.what());
      }
      f = nullptr;  // what the work owned goes outside the lock
      lk.lock();
    }
  }

  // Threads end after the piece they run; queued work stays until release().
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    while (!idle_.empty()) wake_one();
  }

  // The work that was queued and never started.
  std::deque<std::function<void()>> release() {
    std::lock_guard lk(mu_);
    return std::move(queue_);
  }

 private:
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  // Under mu_. Notified under the lock: a stopped thread's Idle ends with it.
  void wake_one() {
    if (idle_.empty()) return;
    Idle* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Idle*> idle_;  // the last went idle last
  bool stopped_ = false;
};
}  // namespace

// Every thread is detached and counted: shutdown waits on the count with a deadline, which a join
// cannot do, and a thread abandoned at the deadline needs nothing from the runtime's owner.
struct Runtime::Impl {
  std::unique_ptr<asio::io_context> tasks = std::make_unique<asio::io_context>();
  WarmPool blocking;
  std::optional<Guard> tasks_guard{tasks->get_executor()};
  CancelToken cancel;

  // Held shared while queueing, exclusively to mark the end: nothing is queued into a stopped pool.
  std::shared_mutex queue_mu;
  bool accepting = true;

  std::mutex mu;
  std::condition_variable ended;
  std::size_t live = 0;  // threads not yet finished, of every kind
  std::size_t long_jobs = 0;
  bool stopped = false;    // the pools were told to stop
  bool released = false;   // the I/O contexts (and the work they still held) are gone

  // Starts a counted thread running `body`. False when no thread could be made.
  bool start_thread(std::function<void()> body, bool long_job) {
    {
      std::lock_guard lk(mu);
      ++live;
      if (long_job) ++long_jobs;
    }
    try {
      std::thread([this, body = std::move(body), long_job]() mutable {
        body();
        body = nullptr;  // what the work owned goes before the runtime may be destroyed
        std::lock_guard lk(mu);
        --live;
        if (long_job) --long_jobs;
        ended.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      log::errf("[Runtime] cannot start a thread: {}", e.what());
      std::lock_guard lk(mu);
      --live;
      if (long_job) --long_jobs;
      ended.notify_all();
      return false;
    }
  }

  void start_pool(asio::io_context& io, unsigned n, const char* what) {
    for (unsigned i = 0; i < n; ++i) {
      start_thread(
          [&io, what] {
            for (;;) {
              try {
                io.run();
                return;
              } catch (const std::exception& e) {
                // Work that throws must not take the thread with it.
                log::errf("[Runtime] {} failed: {}", what, e.what());
              }
            }
          },
          false);
    }
  }
};

Runtime::Runtime(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->start_pool(*impl_->tasks, pick(o.workers, std::max(2u, std::thread::hardware_concurrency())), "task");
  for (unsigned i = 0, n = pick(o.blocking, 32); i < n; ++i)
    impl_->start_thread([impl = impl_.get()] { impl->blocking.run("blocking task"); }, false);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> f) {
  std::shared_lock lk(impl_->queue_mu);
  if (impl_->accepting) asio::post(*impl_->tasks, std::move(f));
}

void Runtime::spawn_blocking(std::function<void()> f) {
  std::shared_lock lk(impl_->queue_mu);
  if (impl_->accepting) impl_->blocking.post(std::move(f));
}

bool Runtime::spawn_long(std::function<void()> f) {
  std::shared_lock lk(impl_->queue_mu);
  if (!impl_->accepting) return false;
  return impl_->start_thread(
      [f = std::move(f)] {
        try {
          f();
        } catch (const std::exception& e) {
          log::errf("[Runtime] long job failed: {}", e.what());
        }
      },
      true);
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> f) {
  std::shared_lock lk(impl_->queue_mu);
  if (!impl_->accepting) return;
  auto timer = std::make_shared<asio::steady_timer>(*impl_->tasks, delay);
  timer->async_wait([timer, f = std::move(f)](const boost::system::error_code& ec) {
    if (!ec) f();
  });
}

const CancelToken& Runtime::cancel_token() const { return impl_->cancel; }

asio::io_context& Runtime::io() { return *impl_->tasks; }

std::size_t Runtime::long_jobs_running() const {
  std::lock_guard lk(impl_->mu);
  return impl_->long_jobs;
}

bool Runtime::shutdown(std::chrono::steady_clock::duration deadline) {
  Impl& m = *impl_;
  {
    std::unique_lock lk(m.queue_mu);
    m.accepting = false;
  }
  m.cancel.cancel();
  std::unique_lock lk(m.mu);
  if (!m.stopped) {
    m.stopped = true;
    m.tasks_guard.reset();
    m.tasks->stop();
    m.blocking.stop();
  }
  auto none_left = [&] { return m.live == 0; };
  bool done;
  auto now = std::chrono::steady_clock::now();
  if (deadline >= std::chrono::steady_clock::time_point::max() - now) {
    m.ended.wait(lk, none_left);
    done = true;
  } else {
    done = m.ended.wait_until(lk, now + deadline, none_left);
  }
  if (done && !m.released) {
    m.released = true;
    // A stopped context keeps the work it never ran until it is destroyed; destroy it now, while
    // whoever waits on what that work holds can still be released.
    auto tasks = std::move(m.tasks);
    auto blocking = m.blocking.release();
    lk.unlock();
    tasks.reset();
    blocking.clear();
  }
  return done;
}

}  // namespace orbitane
