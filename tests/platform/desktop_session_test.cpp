// The test desktop leaves nothing behind: not when it ends, not when its test program is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/child_output.hpp"
#include "support/desktop_session.hpp"
#include "support/proc_files.hpp"
#include "support/scoped_env.hpp"
#include "support/session_processes.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finds the processes of a desktop session by a marker made from the session's folder and looked
// for in their environments, so a test needs no list of pids and can still search once the session
// is gone. The tests that end a session first check that its processes are running, since an empty
// result afterwards would otherwise prove nothing. Command lines serve to recognise the
// accessibility bus and to name leftovers in failure messages.
std::string cmdline(pid_t pid) {
  std::string s = proc_file(pid, "cmdline");
  // /proc separates the arguments with NUL bytes; as spaces they read as one line in the listing.
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// Whether one of the processes runs the accessibility bus: the one the launcher starts itself.
bool has_accessibility_bus(const std::vector<pid_t>& pids) {
  return std::any_of(pids.begin(), pids.end(),
                     [](pid_t p) { return cmdline(p).find("accessibility.conf") != std::string::npos; });
}

std::string listing(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += std::to_string(p) + " " + cmdline(p) + "\n";
  return out;
}

TEST(DesktopSessionEnd, NothingOfASessionWithAccessibilityOutlivesIt) {
  DesktopSession::Options o;
  o.monitors = 1;
  o.accessibility = true;
  auto s = DesktopSession::start(o);
  ASSERT_TRUE(s) << s.error();
  // Folder and marker are copied out now, because the reset below destroys the session they come
  // from.
  const fs::path dir = (*s)->dir();
  const std::string marker = session_marker(dir);
  auto running = processes_with_env(marker);
  // Xvfb, openbox, the session bus, the launcher and its accessibility bus.
  EXPECT_GE(running.size(), 5u) << listing(running);
  EXPECT_TRUE(has_accessibility_bus(running)) << listing(running);
  s->reset();
  // Looked up once, with no waiting: everything must have ended by the time the reset returns.
  auto left = processes_with_env(marker);
  EXPECT_TRUE(left.empty()) << listing(left);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DesktopSessionEnd, AKilledTestProgramLeavesNothingBehind) {
  platform::SpawnOptions so;
  so.pipe_stdout = true;
  auto holder = spawn(ORBITANE_DESKTOP_HOLDER, {}, so);
  ASSERT_TRUE(holder) << holder.error();
  ChildOutput out((*holder)->stdout_fd());
  std::smatch m;
  // The pattern needs the line break, so a path that has only partly arrived does not match.
  ASSERT_TRUE(out.wait_for(std::regex(R"(([^\n]+)\n)"), &m)) << out.text();
  const fs::path dir = m[1].str();
  ASSERT_TRUE(fs::is_directory(dir)) << out.text();
  const std::string marker = session_marker(dir);
  auto running = processes_with_env(marker);
  EXPECT_TRUE(has_accessibility_bus(running)) << listing(running);

  ASSERT_TRUE((*holder)->terminate());
  (void)(*holder)->wait();
  // The keeper ends them a moment after the program went.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto left = processes_with_env(marker);
  // Processes and folder may go at different moments, so both are polled; at the deadline the
  // checks below report what is left.
  while ((!left.empty() || fs::exists(dir)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    left = processes_with_env(marker);
  }
  EXPECT_TRUE(left.empty()) << listing(left);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(DesktopSessionStart, ABusSocketPathTooLongFailsAtOnceAndLeavesNothing) {
  TempDir tmp;
  // 100 characters are a valid folder name, but with the parent folder and the socket's own name
  // the path exceeds the 108 bytes Linux gives a socket address.
  const fs::path deep = tmp / std::string(100, 'd');
  fs::create_directories(deep);
  ScopedEnv env;
  env.set("TMPDIR", deep.string());
  auto t0 = std::chrono::steady_clock::now();
  auto s = DesktopSession::start(DesktopSession::bus_only());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("longer than a socket path may be"), std::string::npos) << s.error();
  // Tells an immediate refusal from a wait for a bus that never comes up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(fs::is_empty(deep));
}

}  // namespace
}  // namespace orbitane::test
