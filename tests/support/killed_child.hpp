#pragma once
// A process killed in the middle of its work at a point the test chose: `work` runs in a forked
// child and is killed (SIGKILL) once it calls `ready()`. True when the child died of that kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace orbitane::test {

inline bool kill_when_ready(const std::function<void(const std::function<void()>& ready)>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(pipe_fds[0]);
    work([fd = pipe_fds[1]] { (void)!::write(fd, "x", 1); });
    ::_exit(2);
  }
  ::close(pipe_fds[1]);
  char c;
  const bool ready = ::read(pipe_fds[0], &c, 1) == 1;
  ::close(pipe_fds[0]);
  if (ready) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ready && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace orbitane::test
