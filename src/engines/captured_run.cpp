/*
 * Runs a program to its end and collects its output, error text and exit code. Both pipes are read
 * until they close, and the child is waited for after that.
 */
#include "engines/captured_run.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace orbitane::engines {

Result<CapturedRun> run_captured(platform::Processes& processes, const std::string& program, const std::vector<std::string>& args) {
  return run_captured(processes, program, args, platform::SpawnOptions{});
}

Result<CapturedRun> run_captured(platform::Processes& processes, const std::string& program,
                                 const std::vector<std::string>& args, platform::SpawnOptions o) {
  // These three override whatever the caller's options say, since the loop below needs both output
  // pipes.
  o.pipe_stdin = false;
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  auto child = processes.spawn(program, args, o);
  if (!child) return std::unexpected(child.error());
  CapturedRun r;
  // Both pipes are drained together, so a child that fills one never blocks on it.
  pollfd fds[2] = {{(*child)->stdout_fd(), POLLIN, 0}, {(*child)->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe can report POLLHUP without POLLIN, so that too must lead to a read, which
      // then sees the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    }
  }
  auto code = (*child)->wait();
  // An exit code of -1 stands for a failed wait.
  r.exit_code = code ? *code : -1;
  return r;
}

}  // namespace orbitane::engines
