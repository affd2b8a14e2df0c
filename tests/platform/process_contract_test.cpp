// The child processes' contract (platform/process.hpp), held by real children and by the memory
// ones alike. A memory child runs no program: its kind plays the program's part (exiting with a
// status, copying its input to its output).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/linux/process.hpp"
#include "platform/sim/process.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

// Everything readable on `fd` up to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct LinuxKind {
  std::shared_ptr<Processes> processes = make_linux_processes();
  // A child that runs until it is ended.
  Result<std::unique_ptr<ChildProcess>> running() { return processes->spawn("sleep", {"30"}); }
  // A child that exits by itself with `code`.
  Result<std::unique_ptr<ChildProcess>> exiting(int code) {
    return processes->spawn("/bin/sh", {"-c", "exit " + std::to_string(code)});
  }
  // A child that writes what it reads to its output and exits with 0 at the end of its input.
  Result<std::unique_ptr<ChildProcess>> echoing() {
    return processes->spawn("/bin/cat", {}, {.pipe_stdin = true, .pipe_stdout = true});
  }
  // A program that cannot be started.
  Result<std::unique_ptr<ChildProcess>> missing() { return processes->spawn("/nonexistent/program", {}); }
  void join() {}
};

struct SimKind {
  std::shared_ptr<SimProcesses> sim = std::make_shared<SimProcesses>();
  std::shared_ptr<Processes> processes = sim;
  std::vector<std::thread> programs;
  Result<std::unique_ptr<ChildProcess>> running() { return processes->spawn("sleep", {"30"}); }
  Result<std::unique_ptr<ChildProcess>> exiting(int code) {
    auto c = processes->spawn("/bin/sh", {"-c", "exit " + std::to_string(code)});
    if (c) sim->finish((*c)->pid(), code);
    return c;
  }
  Result<std::unique_ptr<ChildProcess>> echoing() {
    auto c = processes->spawn("/bin/cat", {}, {.pipe_stdin = true, .pipe_stdout = true});
    if (!c) return c;
    const pid_t pid = (*c)->pid();
    programs.emplace_back([this, pid, in = sim->program_stdin(pid), out = sim->program_stdout(pid)] {
      std::string got = read_all(in);
      (void)!::write(out, got.data(), got.size());
      sim->finish(pid, 0);
    });
    return c;
  }
  Result<std::unique_ptr<ChildProcess>> missing() {
    sim->set_failure("spawn", "No such file or directory", "/nonexistent/program");
    return processes->spawn("/nonexistent/program", {});
  }
  void join() {
    for (auto& t : programs) t.join();
  }
};

template <class Kind>
class ProcessContract : public ::testing::Test {
 protected:
  void TearDown() override { kind_.join(); }
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(ProcessContract, Kinds);

// What cannot start is an error, and nothing runs: a missing program, a missing working folder.
TYPED_TEST(ProcessContract, StartFailuresAreErrors) {
  auto missing = this->kind_.missing();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  test::TempDir dir;
  auto nowhere = this->kind_.processes->spawn("true", {}, {.working_dir = dir / "missing"});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "cannot start true: No such file or directory");
}

// The exit status is answered by wait() and try_wait(), and again after the child was reaped.
TYPED_TEST(ProcessContract, TheExitStatusIsAnsweredAgainOnceReaped) {
  auto c = this->kind_.exiting(3);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->wait().value(), 3);
  EXPECT_EQ((*c)->wait().value(), 3);
  EXPECT_EQ((*c)->try_wait().value(), std::optional<int>(3));
  EXPECT_FALSE((*c)->terminate());  // reaped: nothing left to end
}

// A running child answers nothing to try_wait(); terminate() ends it with 128+SIGKILL.
TYPED_TEST(ProcessContract, TerminateEndsARunningChild) {
  auto c = this->kind_.running();
  ASSERT_TRUE(c) << c.error();
  EXPECT_GT((*c)->pid(), 0);
  EXPECT_EQ((*c)->try_wait().value(), std::nullopt);
  ASSERT_TRUE((*c)->terminate());
  EXPECT_EQ((*c)->wait().value(), 137);
  EXPECT_FALSE((*c)->terminate());
  EXPECT_FALSE((*c)->terminate_group());
}

// Streams not piped have no descriptor; a piped input reaches the program and closing it ends
// its input.
TYPED_TEST(ProcessContract, PipesCarryTheBytesAndClosingTheInputEndsIt) {
  auto plain = this->kind_.running();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)->stdin_fd(), -1);
  EXPECT_EQ((*plain)->stdout_fd(), -1);
  EXPECT_EQ((*plain)->stderr_fd(), -1);
  EXPECT_EQ((*plain)->extra_fd(0), -1);
  ASSERT_TRUE((*plain)->terminate());
  (void)(*plain)->wait();

  auto c = this->kind_.echoing();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->stderr_fd(), -1);
  ASSERT_EQ(::write((*c)->stdin_fd(), "hello\n", 6), 6);
  (*c)->close_stdin();
  EXPECT_EQ((*c)->stdin_fd(), -1);
  EXPECT_EQ(read_all((*c)->stdout_fd()), "hello\n");
  EXPECT_EQ((*c)->wait().value(), 0);
}

}  // namespace
}  // namespace orbitane::platform
