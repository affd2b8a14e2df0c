#pragma once
// The asynchronous runtime: a pool of task threads, a separate pool for blocking work (SQLite,
// inference, process I/O) and delayed tasks. Not copyable. All methods are thread-safe.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orbitane {

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;   // 0: one per core, at least 2
    unsigned blocking = 0;  // 0: 32
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options o);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs f on a task thread. After shutdown() nothing runs and f is destroyed at once.
  void spawn(std::function<void()> f);
  // Runs f on the blocking pool.
  void spawn_blocking(std::function<void()> f);
  // Runs f on a task thread once `delay` has passed (dropped if the runtime shuts down first).
  void after(std::chrono::steady_clock::duration delay, std::function<void()> f);

  // Runs f on the blocking pool; the future carries its result or exception.
  template <class F>
  auto blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  boost::asio::io_context& io() { return *io_; }

  // Stops both pools and joins their threads; tasks not yet started are dropped and destroyed
  // before it returns, so what they own (a page's pending answer) is released. Idempotent; must
  // not be called from one of the runtime's own threads.
  void shutdown();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  // Held shared while queueing, exclusively to mark the end: nothing is queued into a stopped pool.
  std::shared_mutex queue_mu_;
  bool accepting_ = true;
  std::once_flag stopped_;
};

}  // namespace orbitane
