#pragma once
// Reading /proc while processes come and go: a process may end between the listing and the read,
// or during the read, which then fails (ESRCH) rather than meeting the end of the file.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace orbitane::test {

// The pids /proc lists at this moment.
std::vector<pid_t> listed_pids();

// The whole of /proc/<pid>/<file>; empty when the process has gone or the file cannot be read.
std::string proc_file(pid_t pid, std::string_view file);

}  // namespace orbitane::test
