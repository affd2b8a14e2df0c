/*
 * Scans /proc and compares each process's environment, a run of NUL-separated entries, with one
 * wanted entry. The marker built from a session's folder serves as that entry.
 */
#include "support/session_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace orbitane::test {
namespace fs = std::filesystem;

std::string session_marker(const fs::path& dir) { return "XDG_RUNTIME_DIR=" + (dir / "runtime").string(); }

std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Folders with all-digit names are processes; the rest of /proc is skipped.
    if (name.empty() || name == self || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A zombie's environment reads empty: only live processes match.
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Compares the whole entry, so "A=1" does not match "A=10".
      if (env.compare(at, end - at, entry) == 0) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace orbitane::test
