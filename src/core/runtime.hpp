#pragma once
// The asynchronous runtime: where work runs, by kind of work.
//
//  - spawn():          short work (a body that computes and answers, hands work on, or waits on
//                      nothing) on the task pool, a fixed set of threads (one per core).
//  - spawn_blocking(): work that blocks its thread for a short while (SQLite, inference, file I/O,
//                      a local process) on the blocking pool, a fixed set of threads (32).
//  - spawn_long():     long jobs (downloads, installers, the element picker, servers, anything
//                      that waits on the network or on a person) each on a thread of its own,
//                      started for it and ended with it, so no number of long jobs can hold up
//                      short work, blocking work or a cancel request.
//  - after():          short work once a delay has passed, on the task pool; no thread waits.
//
// The rule that keeps the pools live: no work waits on work queued to its own pool (a task that
// needs a result from the blocking pool hands on a continuation instead of waiting for it).
//
// Shutdown raises the runtime's cancel token (every job should watch it), stops taking work,
// drops work not yet started and waits up to the shutdown deadline for work that is running.
// Work still running at the deadline is abandoned: shutdown returns false, and the process should
// then end without destroying the runtime (the destructor waits for every thread).
//
// Not copyable. All methods are thread-safe.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "core/cancel.hpp"

namespace boost::asio { class io_context; }

namespace orbitane {

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;   // task pool threads; 0: one per core, at least 2
    unsigned blocking = 0;  // blocking pool threads; 0: 32
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options o);
  // Shuts down (without a deadline) and waits for every thread, abandoned ones included.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Short work on the task pool. After shutdown nothing runs and f is destroyed at once. An
  // exception thrown by f is logged and does not end the thread.
  void spawn(std::function<void()> f);
  // Blocking work on the blocking pool; same rules.
  void spawn_blocking(std::function<void()> f);
  // A long job on a thread of its own. After shutdown it does not start and f is destroyed at
  // once. Returns false when the job could not be started (shutdown, or no thread could be made);
  // f has then been destroyed.
  bool spawn_long(std::function<void()> f);
  // Short work on the task pool once `delay` has passed (dropped if the runtime shuts down first).
  void after(std::chrono::steady_clock::duration delay, std::function<void()> f);

  // Runs f on the blocking pool; the future carries its result or exception (a broken promise
  // when the work was dropped at shutdown). Never wait on it from the blocking pool itself.
  template <class F>
  auto blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut;
  }

  // Raised when shutdown begins. Long jobs and blocking work that can stop early watch it.
  const CancelToken& cancel_token() const;
  bool stopping() const { return cancel_token().cancelled(); }

  // The task pool's I/O context, for timers and sockets whose handlers are short work. Not to be
  // used once shutdown has returned true.
  boost::asio::io_context& io();

  // Stops taking work, raises the cancel token, drops work not yet started (destroying what it
  // owns, such as a page's pending answer) and waits up to `deadline` for the work that runs.
  // True when everything ended; false when work was still running at the deadline and was
  // abandoned. Idempotent (a later call waits again, up to its own deadline). Must not be called
  // from one of the runtime's own threads.
  bool shutdown(std::chrono::steady_clock::duration deadline = std::chrono::steady_clock::duration::max());

  // Long jobs running now.
  std::size_t long_jobs_running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orbitane
