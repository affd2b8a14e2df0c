#pragma once
// Starting programs, files and addresses for the user: what is started is detached from Orbitane
// (its own session, standard streams on the null device, never waited for) and outlives it.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

struct LaunchError {
  bool not_a_program = false;  // the file exists but is no program (no ELF header, no "#!" line)
  std::string text;            // the system's text
};

class Launcher {
 public:
  Launcher() = default;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  virtual ~Launcher() = default;

  // Starts the program file `program` with `args` as its argument list (no shell ever reads them)
  // and returns once it runs. Error: it cannot be started (missing, not executable, not a program).
  // Thread-safe.
  virtual std::expected<void, LaunchError> start(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) = 0;

  // Hands an address (scheme:value) or a file path, as one argument, to the desktop's opener,
  // which starts the handler registered for it. Error: the opener cannot be started. Thread-safe.
  virtual Status open(const std::string& target) = 0;
};

}  // namespace orbitane::platform
