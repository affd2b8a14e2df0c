#pragma once
// Child processes. A child runs without a terminal of its own, with the null device for the
// standard streams it does not pipe, and ends when this process ends, however it ends (also on
// SIGKILL) and whichever thread started it: it lives as long as the process, not as long as the
// thread that asked for it.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.hpp"

namespace orbitane::platform {

// A further pipe handed to a child (see SpawnOptions::extra_pipes): which way its bytes flow.
enum class ExtraPipe { child_reads, child_writes };

struct SpawnOptions {
  std::filesystem::path working_dir;       // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Further pipes, given to the child as descriptors 3, 4, ... in this order (a browser's
  // DevTools pipe, say); this side of each is ChildProcess::extra_fd(i).
  std::vector<ExtraPipe> extra_pipes;
};

// An owned child process. Not copyable. Destroying it releases its handles (pipes) without
// stopping the process. Methods are not thread-safe: keep a child behind a lock when it is shared.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  virtual ~ChildProcess() = default;

  virtual pid_t pid() const = 0;
  // Forcibly ends the process (SIGKILL). Error when it was already reaped or the signal failed.
  virtual Status terminate() = 0;
  // Forcibly ends the process and every process still in its group: a child leads a session and
  // a process group of its own, so the helpers it started (a browser's renderers) end with it.
  // Error when no process of the group was left or the signal failed.
  virtual Status terminate_group() = 0;
  // Waits for the process to end and reaps it; the exit status (128+signal for a signal). A
  // process already reaped answers its status again. Error: there is no such child.
  virtual Result<int> wait() = 0;
  // The exit status when the process has ended (and reaps it), nothing while it runs.
  virtual Result<std::optional<int>> try_wait() = 0;

  // This side of the pipes asked for in SpawnOptions; -1 for a stream not piped. The child owns
  // them: they close with it.
  virtual int stdin_fd() const = 0;
  virtual int stdout_fd() const = 0;
  virtual int stderr_fd() const = 0;
  // This side of extra pipe `index` (SpawnOptions::extra_pipes); -1 when there is none. The child
  // owns it: it closes with the child.
  virtual int extra_fd(std::size_t index) const = 0;
  // Closes this side of the child's standard input (it then reads end of file).
  virtual void close_stdin() = 0;
};

class Processes {
 public:
  Processes() = default;
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;
  virtual ~Processes() = default;

  // Starts `program` (looked up on PATH when it has no slash) with `args`; the caller owns the
  // child. Error: the reason the program could not be started (not found, not executable, the
  // working folder is missing...); nothing runs then. Thread-safe; the calling thread may end at
  // once without taking the child with it.
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& args,
                                                      const SpawnOptions& options = {}) = 0;
};

}  // namespace orbitane::platform
