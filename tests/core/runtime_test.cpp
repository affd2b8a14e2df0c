#include <atomic>
#include <chrono>
#include <latch>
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

}  // namespace
}  // namespace orbitane
