// The process commands on this machine's real process table.
#include "desktop/processes.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "desktop/system_stats.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/sim/system_info.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of a system program under a name longer than the kernel keeps (15 bytes).
fs::path renamed(const test::TempDir& dir, const char* program, const std::string& name) {
  fs::copy_file(program, dir / name);
  return dir / name;
}

class ProcessesTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::SystemInfo> system = platform::make_linux_system_info();
  test::TempDir dir;
};

TEST_F(ProcessesTest, BusyAndSleepingChildrenShowTheirUsageStateAndFullName) {
  // Names of this test process's own, as another one (the sanitizer run's whole-process pass) may
  // run this case at the same time.
  const std::string own = std::to_string(::getpid());
  const std::string busy_name = "orbitane-busy-loop-" + own + "-process";
  const std::string idle_name = "orbitane-sleeping-" + own + "-process";
  auto busy = test::spawn(renamed(dir, "/bin/sh", busy_name).string(), {"-c", "while :; do :; done"});
  auto idle = test::spawn(renamed(dir, "/bin/sleep", idle_name).string(), {"30"});
  ASSERT_TRUE(busy && idle);
  std::this_thread::sleep_for(100ms);  // both running

  auto b = process_status(*system, "ORBITANE-BUSY-LOOP-" + own + "-", 300ms);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->size(), 1u) << b->dump();
  EXPECT_EQ((*b)[0]["pid"], (*busy)->pid());
  EXPECT_EQ((*b)[0]["name"], busy_name);
  EXPECT_GT((*b)[0]["cpu_usage"].get<double>(), 30.0);
  EXPECT_EQ((*b)[0]["status"], "Run");
  EXPECT_GT((*b)[0]["memory"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(b->front().begin().key(), "pid");  // keys in declared order

  auto s = process_status(*system, "sleeping-" + own + "-process", 300ms);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_LT((*s)[0]["cpu_usage"].get<double>(), 5.0);
  EXPECT_EQ((*s)[0]["status"], "Sleep");

  auto list = process_list(*system);
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& p : *list) found = found || (p["pid"] == (*idle)->pid() && p["name"] == idle_name);
  EXPECT_TRUE(found);

  EXPECT_EQ(process_status(*system, "  ").error(), "进程名称不能为空");
  EXPECT_EQ(process_status(*system, "").error(), "进程名称不能为空");
  EXPECT_TRUE(process_status(*system, " " + idle_name)->empty());  // spaces are part of the text
  (void)(*busy)->terminate();
  (void)(*idle)->terminate();
}

TEST_F(ProcessesTest, KillEndsARunningProcessAndRefusesIdsThatNameNone) {
  auto child = test::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>((*child)->pid());
  EXPECT_EQ(process_kill(*system, pid), Json("Successfully killed process " + std::to_string(pid)));
  EXPECT_EQ((*child)->wait().value_or(0), 128 + SIGKILL);
  // Reaped now: the id names no process any more.
  EXPECT_EQ(process_kill(*system, pid).error(), "Process " + std::to_string(pid) + " not found");
  for (std::uint32_t bad : {0u, 4294967295u, 2147483648u}) {
    EXPECT_EQ(process_kill(*system, bad).error(), "Process " + std::to_string(bad) + " not found");
  }
  // Ids of other users' processes: pid 1 is never ours to end unless we run as root.
  if (::geteuid() != 0) {
    EXPECT_EQ(process_kill(*system, 1).error(), "Failed to kill process 1");
  }
}

TEST_F(ProcessesTest, KillLeavesAProcessThatTookOverTheIdAlone) {
  auto sim = std::make_shared<platform::SimSystemInfo>();
  platform::SystemSample s;
  s.processes.push_back({.pid = 42, .name = "a", .start_ticks = 7});
  sim->set_sample(s);
  sim->set_kill_outcome(43, platform::KillOutcome::refused);
  EXPECT_TRUE(process_kill(*sim, 42));
  EXPECT_EQ(process_kill(*sim, 42).error(), "Process 42 not found");
  s.processes = {{.pid = 43, .name = "b", .start_ticks = 1}};
  sim->set_sample(s);
  EXPECT_EQ(process_kill(*sim, 43).error(), "Failed to kill process 43");
  // The real one checks the start time against the process it has opened.
  auto child = test::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(system->kill(static_cast<std::uint32_t>((*child)->pid()), 1), platform::KillOutcome::not_found);
  EXPECT_TRUE((*child)->try_wait().value_or(std::optional<int>(0)) == std::nullopt);  // still running
  (void)(*child)->terminate();
}

TEST_F(ProcessesTest, SystemStatsMeasureSinceThePreviousCallWithoutTheProcessTable) {
  auto sim = std::make_shared<platform::SimSystemInfo>();
  platform::SystemSample s{.memory_total = 1000, .memory_available = 250, .cpu_busy = 10, .cpu_total = 100};
  sim->set_sample(s);
  SystemStatsState state(sim);
  s.cpu_busy = 40;  // 30 of 100 more ticks busy
  s.cpu_total = 200;
  sim->set_sample(s);
  auto r = get_system_stats(state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["cpu_usage"].get<double>(), 30.0);
  EXPECT_EQ((*r)["memory_used"], 750);
  EXPECT_EQ((*r)["memory_total"], 1000);
  EXPECT_EQ((*r)["memory_usage_percent"].get<double>(), 75.0);
  EXPECT_EQ(r->begin().key(), "cpu_usage");  // keys in declared order
  EXPECT_EQ(sim->calls(), (std::vector<std::string>{"sample_counters", "sample_counters"}));
  // No time between two calls: no usage, no division by zero.
  EXPECT_EQ((*get_system_stats(state))["cpu_usage"], 0.0);

  SystemStatsState real(system);
  auto a = get_system_stats(real);
  ASSERT_TRUE(a);
  EXPECT_LE((*a)["memory_used"].get<std::uint64_t>(), (*a)["memory_total"].get<std::uint64_t>());
  EXPECT_GE((*a)["cpu_usage"].get<double>(), 0.0);
  EXPECT_LE((*a)["cpu_usage"].get<double>(), 100.0);
}

}  // namespace
}  // namespace orbitane::desktop
