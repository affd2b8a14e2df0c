#include <atomic>
#include <chrono>
#include <latch>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "core/runtime.hpp"

namespace orbitane {
namespace {
using namespace std::chrono_literals;

TEST(Runtime, TasksBlockingAndDelayedRun) {
  Runtime rt({.workers = 2, .blocking = 2});
  std::latch done(3);
  std::atomic<int> n{0};
  rt.spawn([&] { n++; done.count_down(); });
  rt.spawn_blocking([&] { n++; done.count_down(); });
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<long> waited{0};
  rt.after(50ms, [&] {
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    n++;
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(n, 3);
  EXPECT_GE(waited, 50);
  EXPECT_EQ(rt.blocking([] { return 42; }).get(), 42);
}

TEST(Runtime, ShutdownJoinsAndDropsPendingDelayedTasks) {
  std::atomic<bool> ran{false};
  {
    Runtime rt({.workers = 1, .blocking = 1});
    rt.after(10s, [&] { ran = true; });
    rt.shutdown();
    rt.shutdown();  // idempotent
  }
  EXPECT_FALSE(ran);
}

// What a dropped task owns (a page's pending answer) must be released by shutdown, not kept until
// the runtime is destroyed: whoever waits for it may be what shutdown's caller waits for next.
TEST(Runtime, ShutdownReleasesWhatDroppedTasksOwn) {
  Runtime rt({.workers = 1, .blocking = 1});
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  rt.after(1h, [owned] {});
  owned.reset();
  rt.shutdown();
  EXPECT_TRUE(watch.expired());

  // Handed in after shutdown: dropped at once.
  for (int kind = 0; kind < 3; ++kind) {
    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> late_watch = late;
    if (kind == 0) rt.spawn([late] {});
    if (kind == 1) rt.spawn_blocking([late] {});
    if (kind == 2) rt.after(1ms, [late] {});
    late.reset();
    EXPECT_TRUE(late_watch.expired()) << kind;
  }
  auto fut = rt.blocking([] { return 1; });
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);  // not a future that never ends
  EXPECT_THROW(fut.get(), std::future_error);
}

TEST(Runtime, ThrowingTaskDoesNotKillTheWorker) {
  Runtime rt({.workers = 1, .blocking = 1});
  rt.spawn([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(rt.blocking([] { return 1; }).get(), 1);
  std::promise<int> p;
  rt.spawn([&] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}

// Long jobs each take a thread of their own: however many wait, short and blocking work still run.
TEST(Runtime, LongJobsNeverHoldUpOtherWork) {
  Runtime rt({.workers = 2, .blocking = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(64);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(rt.spawn_long([&, released] {
      started.count_down();
      released.wait();
    }));
  }
  started.wait();
  EXPECT_EQ(rt.long_jobs_running(), 64u);
  EXPECT_EQ(rt.blocking([] { return 5; }).get(), 5);
  std::promise<int> p;
  rt.spawn([&] { p.set_value(6); });
  EXPECT_EQ(p.get_future().get(), 6);
  release.set_value();
  rt.shutdown();
  EXPECT_EQ(rt.long_jobs_running(), 0u);
}

TEST(Runtime, ShutdownCancelsAndWaitsForJobsThatWatchTheToken) {
  Runtime rt({.workers = 1, .blocking = 1});
  std::atomic<bool> saw_cancel{false};
  std::latch started(1);
  rt.spawn_long([&] {
    started.count_down();
    saw_cancel = rt.cancel_token().wait_for(1h);
  });
  started.wait();
  EXPECT_TRUE(rt.shutdown(10s));
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(rt.stopping());
  EXPECT_FALSE(rt.spawn_long([] {}));
}

// Work that ignores the cancel request is abandoned at the deadline, not waited for.
TEST(Runtime, ShutdownAbandonsWorkStuckAtTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 1, .blocking = 1});
  std::latch started(2);
  rt->spawn_blocking([&, released] {
    started.count_down();
    released.wait();
  });
  rt->spawn_long([&, released] {
    started.count_down();
    released.wait();
  });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->shutdown(150ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(rt->shutdown(0ms));  // still stuck
  release.set_value();
  EXPECT_TRUE(rt->shutdown(10s));
  rt.reset();
}

}  // namespace
}  // namespace orbitane
