// The machine samples' contract (platform/system_info.hpp), held by /proc with a real child and
// by the scripted machine alike: the counters, the process table only in a full sample, and a
// kill that reaches only the process that started at the time given.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/process.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/sim/system_info.hpp"

namespace orbitane::platform {
namespace {

std::optional<ProcessSample> find(const SystemSample& s, std::uint32_t pid) {
  auto it = std::find_if(s.processes.begin(), s.processes.end(), [&](const ProcessSample& p) { return p.pid == pid; });
  if (it == s.processes.end()) return std::nullopt;
  return *it;
}

struct SimKind {
  std::shared_ptr<SimSystemInfo> sim = std::make_shared<SimSystemInfo>();
  std::shared_ptr<SystemInfo> info = sim;
  SimKind() {
    SystemSample s;
    s.memory_total = 8ull << 30;
    s.memory_available = 3ull << 30;
    s.cpu_busy = 1000;
    s.cpu_total = 5000;
    s.processes = {{1, "init", 1 << 20, 10, 'S', 1}, {4242, "sleep", 1 << 20, 0, 'S', 777}};
    sim->set_sample(std::move(s));
    sim->set_image_path(4242, "/usr/bin/sleep");
  }
  // A process of the table that runs until it is killed.
  std::uint32_t start() { return 4242; }
  void reap() {}
};

struct LinuxKind {
  std::shared_ptr<SystemInfo> info = make_linux_system_info();
  std::unique_ptr<ChildProcess> child;
  std::uint32_t start() {
    auto c = make_linux_processes()->spawn("sleep", {"30"});
    EXPECT_TRUE(c) << c.error();
    child = std::move(*c);
    return static_cast<std::uint32_t>(child->pid());
  }
  // A killed child stays in the table until its parent reaps it.
  void reap() { (void)child->wait(); }
  ~LinuxKind() {
    if (child) (void)child->terminate();
  }
};

template <class Kind>
class SystemInfoContract : public ::testing::Test {
 protected:
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(SystemInfoContract, Kinds);

TYPED_TEST(SystemInfoContract, CountersAreConsistentAndOnlyAFullSampleReadsTheTable) {
  SystemInfo& info = *this->kind_.info;
  const std::uint32_t pid = this->kind_.start();
  EXPECT_GT(info.ticks_per_second(), 0u);
  auto counters = info.sample_counters();
  ASSERT_TRUE(counters) << counters.error();
  EXPECT_TRUE(counters->processes.empty());
  auto full = info.sample();
  ASSERT_TRUE(full) << full.error();
  for (const SystemSample* s : {&*counters, &*full}) {
    EXPECT_GT(s->memory_total, 0u);
    EXPECT_LE(s->memory_available, s->memory_total);
    EXPECT_GT(s->cpu_total, 0u);
    EXPECT_LE(s->cpu_busy, s->cpu_total);
  }
  EXPECT_LE(counters->taken, full->taken);
  auto p = find(*full, pid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "sleep");
  EXPECT_NE(p->state, 'Z');
  auto image = info.image_path(pid);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->starts_with("/")) << *image;
  EXPECT_TRUE(image->ends_with("/sleep")) << *image;
}

// A start time that does not match leaves the process alone; the matching one ends it, and then
// it is gone from the table, from the image paths and from a second kill.
TYPED_TEST(SystemInfoContract, KillReachesOnlyTheProcessThatStartedThen) {
  SystemInfo& info = *this->kind_.info;
  const std::uint32_t pid = this->kind_.start();
  auto before = info.sample();
  ASSERT_TRUE(before) << before.error();
  auto p = find(*before, pid);
  ASSERT_TRUE(p);
  EXPECT_EQ(info.kill(pid, p->start_ticks + 1), KillOutcome::not_found);
  EXPECT_TRUE(find(info.sample().value(), pid));
  EXPECT_EQ(info.kill(pid, p->start_ticks), KillOutcome::killed);
  this->kind_.reap();
  EXPECT_FALSE(find(info.sample().value(), pid));
  EXPECT_EQ(info.image_path(pid), std::nullopt);
  EXPECT_EQ(info.kill(pid, p->start_ticks), KillOutcome::not_found);
  EXPECT_EQ(info.kill(0, 0), KillOutcome::not_found);
}

}  // namespace
}  // namespace orbitane::platform
