#include "desktop/shell_probes.hpp"

#include <array>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "core/trim.hpp"
#include "core/utf8.hpp"

namespace orbitane::desktop {
namespace {

struct Captured {
  std::string out, err;
  bool finished = true;  // both streams reached their end before the deadline
};

// Reads both pipes to their end (one at a time would stall a child that fills the other).
Captured capture(platform::ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  Captured c;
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

}  // namespace

Result<Json> run_powershell(platform::Processes& processes, const std::string& script, std::chrono::seconds timeout) {
  const std::vector<std::string> args{"-NoProfile", "-Command", std::string(kPowerShellUtf8Prefix) + script};
  platform::SpawnOptions o;
  o.pipe_stdout = o.pipe_stderr = true;
  auto child = processes.spawn("powershell", args, o);
  if (!child) {
    // PowerShell 7 installs itself as pwsh.
    auto pwsh = processes.spawn("pwsh", args, o);
    if (!pwsh) return fail_text(child.error());
    child = std::move(pwsh);
  }
  Captured c = capture(**child, std::chrono::steady_clock::now() + timeout);
  if (!c.finished) {
    (void)(*child)->terminate();
    (void)(*child)->wait();
    return fail("PowerShell did not finish within {} s", timeout.count());
  }
  auto code = (*child)->wait();
  if (!code) return fail_text(code.error());
  if (*code != 0) return fail_text(std::string(trim(utf8::lossy(c.err))));
  return Json(std::string(trim(utf8::lossy(c.out))));
}

Json get_explorer_selection() { return Json::array(); }

}  // namespace orbitane::desktop
