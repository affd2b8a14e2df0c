// Ends what a test desktop started once its test program lets go of it, however that happens.
//
//   orbitane_session_keeper FOLDER
//
// The DesktopSession starts it first, with a pipe on its standard input that only the test program
// holds. It prints "ready" once it no longer dies with its parent, then waits for the end of that
// input: the session closes it when it ends, the kernel when the program dies (SIGKILL, a
// sanitizer's exit, a test runner's timeout). The helpers themselves die with the program, but not
// what they started (the accessibility bus launcher's own dbus-daemon). Then every process that
// carries the session's runtime folder in its environment gets SIGTERM, SIGKILL after a grace
// period, and the session's folder is removed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/session_processes.hpp"

namespace {

using namespace std::chrono_literals;

// Signals every process of the session until none is left or `grace` has passed; whether none is.
bool end_all(const std::string& marker, int sig, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto pids = orbitane::test::processes_with_env(marker);
    if (pids.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (pid_t p : pids) ::kill(p, sig);
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::prctl(PR_SET_PDEATHSIG, 0);
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  const std::filesystem::path dir = argv[1];
  const std::string marker = orbitane::test::session_marker(dir);
  if (!end_all(marker, SIGTERM, 2000ms)) end_all(marker, SIGKILL, 5000ms);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
