#pragma once
// Running a helper program to its end with both output streams read (one at a time would stall a
// child that fills the other) and a deadline, after which it is ended.
#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {

struct ChildOutput {
  std::string out, err;
  bool finished = true;  // both streams reached their end before the deadline
};

// Reads the child's piped standard output and error to their end or to the deadline.
ChildOutput capture_output(platform::ChildProcess& child, std::chrono::steady_clock::time_point deadline);

struct ChildRun {
  int code = 0;  // the exit status (128 + signal for a signal)
  std::string out, err;
};

// Starts `program` with `args` (no standard input), reads its output and waits for it. Errors:
// the start failure's text; "<program> did not finish in time" (it is ended then).
Result<ChildRun> run_to_end(platform::Processes& processes, const std::string& program,
                            const std::vector<std::string>& args, std::chrono::steady_clock::time_point deadline,
                            const platform::SpawnOptions& base = {});

}  // namespace orbitane::desktop
