#pragma once
// Child processes. A child is started without a terminal of its own and ends when this process
// ends (PR_SET_PDEATHSIG), the Linux counterpart of a kill-on-close job.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.hpp"

namespace orbitane::platform {

struct SpawnOptions {
  std::filesystem::path working_dir;       // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
};

// An owned child process. Not copyable; moving transfers ownership. Destroying it releases the
// handles (pipes) without stopping the process. Methods are not thread-safe: keep a child behind a
// lock when it is shared.
class ChildProcess {
 public:
  // Starts `program` (looked up on PATH when it has no slash) with `args`. Error: the reason the
  // program could not be started (not found, not executable...).
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    const SpawnOptions& options = {});
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Forcibly ends the process (SIGKILL). Error when it was already reaped or the signal failed.
  Status terminate();
  // Waits for the process to end and reaps it; the exit status (128+signal for a signal).
  Result<int> wait();
  // The exit status when the process has ended (and reaps it), nothing while it runs.
  Result<std::optional<int>> try_wait();

  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

 private:
  ChildProcess() = default;
  void release();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace orbitane::platform
