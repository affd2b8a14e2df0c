/*
 * Checks what the application does with a managed server process when it exits, and what an
 * assembled application contains. The fixture shares one engine state between the application and
 * the test, so a test can put a real child process in its slot, deliver the exit event through
 * on_run_event, and then look at the log, the slot and the pid. The assembly tests deliver no
 * events and look at the refusal without platform services, the plug-in list and the window
 * configuration.
 */
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "engines/managed_engine_state.hpp"
#include "quiet_options.hpp"
#include "support/log_capture.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::app {
namespace {

const char* kExiting = "I [Lifecycle] App exiting, cleaning up managed services...";
const char* kStopped = "I [Lifecycle] llama-server 引擎进程已终止";

// Signal 0 delivers nothing and just tests whether the pid exists. A zombie still exists for this
// call, so false means that the child has ended and has also been reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions o = quiet_options(data_.path());
    o.platform = platform::sim_platform();
    auto a = assemble(o);
    ASSERT_TRUE(a) << a.error();
    app_ = std::move(*a);
    engine_ = std::make_shared<engines::ManagedEngineState>();
    app_->manage(engine_);
    // Capture starts after assembly, so lines() holds nothing that assembling the application
    // wrote and tests can compare the whole list.
    capture_ = std::make_unique<test::LogCapture>();
  }
  // The first star opens the result of locking and the second reaches the slot. The lock is held
  // until the end of the statement.
  void put_child(std::unique_ptr<platform::ChildProcess> c) { **engine_->server_process.lock() = std::move(c); }
  std::vector<std::string> lines() const { return capture_->lines(); }

  // Declared first and so destroyed last: the data folder outlives the application that was given
  // its path.
  test::TempDir data_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<engines::ManagedEngineState> engine_;
  std::unique_ptr<test::LogCapture> capture_;
};

TEST_F(Lifecycle, ExitWithoutServerWritesOneLine) {
  on_run_event(*app_, shell::RunEvent::ready);
  // The ready event must write nothing, so the single line checked below comes from the exit
  // event.
  EXPECT_TRUE(lines().empty());
  on_run_event(*app_, shell::RunEvent::exit);
  EXPECT_EQ(lines(), std::vector<std::string>{kExiting});
  EXPECT_FALSE(**engine_->server_process.lock() != nullptr);
}

TEST_F(Lifecycle, ExitTerminatesAndReapsTheRunningServer) {
  auto c = test::spawn("sleep", {"30"});
  ASSERT_TRUE(c) << c.error();
  // The pid is read before the child is moved into the slot, after which c no longer owns it.
  pid_t pid = (*c)->pid();
  put_child(std::move(*c));
  on_run_event(*app_, shell::RunEvent::exit);
  EXPECT_EQ(lines(), (std::vector<std::string>{kExiting, kStopped}));
  // Reaped: the pid no longer names a process (not even a zombie).
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(**engine_->server_process.lock() != nullptr);
}

TEST_F(Lifecycle, ExitWithAServerThatAlreadyEnded) {
  auto c = test::spawn("true", {});
  ASSERT_TRUE(c) << c.error();
  pid_t pid = (*c)->pid();
  siginfo_t info{};
  // Waiting here makes sure the child has ended before the exit event, while WNOWAIT leaves it for
  // the application to reap.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  put_child(std::move(*c));
  on_run_event(*app_, shell::RunEvent::exit);
  EXPECT_EQ(lines(), (std::vector<std::string>{kExiting, kStopped}));
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(Lifecycle, PoisonedSlotLeavesTheChildAlone) {
  auto c = test::spawn("sleep", {"30"});
  ASSERT_TRUE(c);
  pid_t pid = (*c)->pid();
  put_child(std::move(*c));
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the slot.
    auto g = engine_->server_process.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  on_run_event(*app_, shell::RunEvent::exit);
  EXPECT_EQ(lines(), std::vector<std::string>{kExiting});
  // The exit code left the child running, so the test has to kill and reap it itself.
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Only the program itself takes the machine's own services: an assembly without any is refused.
TEST(Assembly, WithoutPlatformServicesIsRefused) {
  test::TempDir data;
  // The options are used as quiet_options returns them; the other tests set o.platform before
  // assembling.
  auto app = assemble(quiet_options(data.path()));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "no platform services were given");
}

TEST(Assembly, PluginsInTheirFixedOrder) {
  std::vector<std::string> kinds;
  for (const auto& p : plugin_registrations()) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"log", "opener", "fs", "dialog", "shell", "notification", "sql",
                                             "global-shortcut", "autostart", "decorum", "http", "deep-link",
                                             "single-instance"}));
  // The log plug-in is first in the order checked above, so index 0 is its registration.
  const Json logging = plugin_registrations()[0].config;
  EXPECT_EQ(logging["level"], "info");
  EXPECT_EQ(logging["max_file_size"], 2'000'000);
  EXPECT_EQ(logging["rotation_keep"], 5);
}

TEST(Assembly, ContextDeclaresHiddenMainAndTrayWindows) {
  test::TempDir data;
  RunOptions o = quiet_options(data.path());
  o.platform = platform::sim_platform();
  auto app = assemble(o);
  ASSERT_TRUE(app);
  const auto& c = (*app)->config();
  EXPECT_EQ(c.identifier, "com.korv.orbitane");
  // An assertion and not an expectation, because the lines below index both windows.
  ASSERT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].width, 760);
  EXPECT_EQ(c.windows[0].height, 549);
  EXPECT_EQ(c.windows[1].label, "tray");
  EXPECT_EQ(c.windows[1].width, 260);
  EXPECT_EQ(c.windows[1].height, 430);
  EXPECT_FALSE(c.windows[0].visible);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"orbitane"});
}

}  // namespace
}  // namespace orbitane::app
