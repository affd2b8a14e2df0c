/*
 * Runs a child process and collects its output under a deadline. run_to_end spawns the child,
 * capture_output reads both pipes side by side so that neither fills up and stalls the child, and
 * run_to_end then waits for the exit code.
 */
#include "desktop/child_run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace orbitane::desktop {

ChildOutput capture_output(platform::ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  ChildOutput c;
  // poll skips an entry with a negative fd, so a finished stream keeps its slot and fds[i] still
  // pairs with into[i].
  std::array<pollfd, 2> fds{{{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}}};
  std::array<std::string*, 2> into{&c.out, &c.err};
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      c.finished = false;
      break;
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up is read as well, because data may still be in the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        into[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;  // the end of this stream
      }
    }
  }
  return c;
}

Result<ChildRun> run_to_end(platform::Processes& processes, const std::string& program,
                            const std::vector<std::string>& args, std::chrono::steady_clock::time_point deadline,
                            const platform::SpawnOptions& base) {
  platform::SpawnOptions o = base;
  // Set over whatever `base` says, since capture_output reads both descriptors.
  o.pipe_stdout = o.pipe_stderr = true;
  auto child = processes.spawn(program, args, o);
  if (!child) return fail_text(child.error());
  ChildOutput c = capture_output(**child, deadline);
  // Past the deadline, the output read so far is dropped.
  if (!c.finished) {
    (void)(*child)->terminate();
    (void)(*child)->wait();
    return fail("{} did not finish in time", program);
  }
  auto code = (*child)->wait();
  if (!code) return fail_text(code.error());
  return ChildRun{*code, std::move(c.out), std::move(c.err)};
}

}  // namespace orbitane::desktop
