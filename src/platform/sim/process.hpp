#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

// In-memory children: nothing is started, but a working folder that is not there fails the start
// as it does for a real child. Records "spawn <program> <args...>" (one space between
// each); failure by "spawn", target the program. Pids count up from 100000. A child runs until it
// is terminated (status 137) or the test ends it with finish(). Piped streams are real pipes whose
// far ends the test holds: what the program would read (its stdin) and write (stdout, stderr).
class SimProcesses final : public Processes, public SimRecorder {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program, const std::vector<std::string>& args,
                                              const SpawnOptions& options = {}) override;

  // Ends the child with `code` as if it had exited by itself. False for an unknown pid.
  bool finish(pid_t pid, int code);
  // Whether the child still runs (started and not ended); false for an unknown pid.
  bool running(pid_t pid) const;
  // The far ends of a child's pipes, -1 when not piped: read what it was sent on stdin; write
  // what it prints on stdout and stderr. Closed when the child ends.
  int program_stdin(pid_t pid) const;
  int program_stdout(pid_t pid) const;
  int program_stderr(pid_t pid) const;
  // The program's end of extra pipe `index` (what it reads, or writes), -1 when there is none.
  int program_extra(pid_t pid, std::size_t index) const;

  struct State;

 private:
  mutable std::mutex mu_;
  pid_t next_pid_ = 100000;
  std::map<pid_t, std::shared_ptr<State>> children_;
};

std::shared_ptr<Processes> make_sim_processes();

}  // namespace orbitane::platform
