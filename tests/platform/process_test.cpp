#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/process.hpp"
#include "platform/sim/process.hpp"
#include "support/child_output.hpp"

namespace orbitane::platform {
namespace {
using namespace std::chrono_literals;

// Run as this test program with ORBITANE_SPAWN_HELPER set: starts `sleep 60` from a thread that
// ends at once, prints the child's pid and waits to be killed.
[[maybe_unused]] const bool kHelper = [] {
  if (!std::getenv("ORBITANE_SPAWN_HELPER")) return false;
  LinuxProcesses processes;
  pid_t pid = -1;
  std::thread([&] {
    auto c = processes.spawn("sleep", {"60"});
    if (c) {
      pid = (*c)->pid();
      c->release();  // the child stays ours; nothing waits for it here
    }
  }).join();
  std::printf("child %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  for (;;) ::pause();
}();

// Alive: exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The descriptors above the standard three that this process hands to any child it starts.
std::set<int> inheritable_descriptors() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

// A long-running child (the inference server) must not keep descriptors it was never given.
TEST(LinuxProcesses, ChildHoldsNoDescriptorOfItsOwnStart) {
  LinuxProcesses processes;
  auto child = processes.spawn("/bin/sh", {"-c", "ls -l /proc/self/fd; echo end"}, {.pipe_stdout = true});
  ASSERT_TRUE(child) << child.error();
  test::ChildOutput out((*child)->stdout_fd());
  ASSERT_TRUE(out.wait_for(std::regex("end\n")));
  EXPECT_EQ((*child)->wait().value_or(-1), 0);
  std::set<int> extra;
  const std::string& text = out.text();
  std::regex fd_line(R"( (\d+) -> (.*)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), fd_line); it != std::sregex_iterator(); ++it) {
    int fd = std::stoi((*it)[1]);
    // Skips the listing's own handle on the folder it lists.
    if (fd > 2 && !(*it)[2].str().starts_with("/proc/")) extra.insert(fd);
  }
  EXPECT_EQ(extra, inheritable_descriptors()) << text;
}

TEST(LinuxProcesses, StartFailuresAreErrorsAndIgnoredSignalsAreNotInherited) {
  LinuxProcesses processes;
  auto missing = processes.spawn("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  EXPECT_FALSE(processes.spawn("true", {}, {.working_dir = "/nonexistent"}));

  // This process ignores SIGPIPE (as servers do); a child gets the default back.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto child = processes.spawn("/bin/sh", {"-c", "grep SigIgn /proc/self/status"}, {.pipe_stdout = true});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(child);
  test::ChildOutput out((*child)->stdout_fd());
  ASSERT_TRUE(out.wait_for(std::regex("SigIgn:\\s+([0-9a-f]+)\n")));
  (void)(*child)->wait();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.text(), m, std::regex("SigIgn:\\s+([0-9a-f]+)")));
  EXPECT_EQ(std::stoull(m[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out.text();
}

TEST(LinuxProcesses, ChildOutlivesTheThreadThatStartedIt) {
  LinuxProcesses processes;
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    auto c = processes.spawn("sleep", {"30"});
    ASSERT_TRUE(c) << c.error();
    child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(alive(child->pid()));
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGKILL);
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGKILL);  // answered again
  EXPECT_FALSE(child->terminate());
}

// The child of a process that is killed (its spawning thread long gone) ends with it.
TEST(LinuxProcesses, ChildEndsWhenItsProcessIsKilled) {
  LinuxProcesses processes;
  auto helper = processes.spawn("/proc/self/exe", {}, {.env = {{"ORBITANE_SPAWN_HELPER", "1"}}, .pipe_stdout = true});
  ASSERT_TRUE(helper) << helper.error();
  test::ChildOutput out((*helper)->stdout_fd());
  std::smatch m;
  ASSERT_TRUE(out.wait_for(std::regex("child (-?\\d+)\n"), &m)) << out.text();
  pid_t grandchild = std::stoi(m[1]);
  ASSERT_GT(grandchild, 0) << out.text();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(grandchild));
  ASSERT_TRUE((*helper)->terminate());  // SIGKILL: no clean-up of its own can run
  (void)(*helper)->wait();
  EXPECT_TRUE(gone_within(grandchild, 5000ms));
}

// A browser's DevTools pipe: commands on descriptor 3, answers on 4; the whole group ends with it.
TEST(LinuxProcesses, ExtraPipesAreDescriptorsThreeOnAndTheGroupEndsTogether) {
  LinuxProcesses processes;
  auto child = processes.spawn(
      "/bin/sh", {"-c", "sleep 300 & echo \"helper $!\" >&4; read line <&3; echo \"got $line\" >&4; wait"},
      {.extra_pipes = {ExtraPipe::child_reads, ExtraPipe::child_writes}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->extra_fd(2), -1);
  test::ChildOutput out((*child)->extra_fd(1));
  std::smatch m;
  ASSERT_TRUE(out.wait_for(std::regex("helper (\\d+)\n"), &m)) << out.text();
  const pid_t helper = std::stoi(m[1]);
  ASSERT_EQ(::write((*child)->extra_fd(0), "hello\n", 6), 6);
  ASSERT_TRUE(out.wait_for(std::regex("got hello\n"))) << out.text();
  EXPECT_TRUE(alive(helper));
  ASSERT_TRUE((*child)->terminate_group());
  EXPECT_EQ((*child)->wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(gone_within(helper, 5000ms));
}

TEST(SimProcesses, RecordsStartsAndRunsUntilEnded) {
  SimProcesses sim;
  sim.set_failure("spawn", "not found", "missing-tool");
  EXPECT_FALSE(sim.spawn("missing-tool", {"-v"}));
  auto a = sim.spawn("server", {"--port", "1"}, {.pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(a);
  auto b = sim.spawn("other", {});
  ASSERT_TRUE(b);
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"spawn missing-tool -v", "spawn server --port 1", "spawn other"}));
  pid_t pa = (*a)->pid(), pb = (*b)->pid();
  EXPECT_NE(pa, pb);
  EXPECT_TRUE(sim.running(pa));
  EXPECT_EQ((*a)->try_wait().value(), std::nullopt);

  // The pipes reach the test's ends.
  ASSERT_EQ(::write((*a)->stdin_fd(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(sim.program_stdin(pa), buf, 2), 2);
  ASSERT_EQ(::write(sim.program_stdout(pa), "ok", 2), 2);
  ASSERT_EQ(::read((*a)->stdout_fd(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  EXPECT_EQ((*b)->stdout_fd(), -1);

  ASSERT_TRUE((*a)->terminate());
  EXPECT_EQ((*a)->wait().value(), 137);
  EXPECT_FALSE(sim.running(pa));
  std::thread later([&] { sim.finish(pb, 3); });
  EXPECT_EQ((*b)->wait().value(), 3);
  later.join();
}

}  // namespace
}  // namespace orbitane::platform
