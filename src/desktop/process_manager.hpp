#pragma once
// The OCR helper process: where its executable is, the running helper (started on first use) and
// the replies it still owes. Shared as one value behind a lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {

class ProcessManager {
 public:
  // Holds the path; starts nothing (a missing executable surfaces on first use).
  explicit ProcessManager(std::filesystem::path plugin_path);
  ProcessManager(ProcessManager&&) = default;
  ProcessManager& operator=(ProcessManager&&) = default;

  const std::filesystem::path& plugin_path() const { return plugin_path_; }
  bool running() const { return helper_.has_value(); }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::filesystem::path plugin_path_;
  std::optional<platform::ChildProcess> helper_;
  std::map<std::uint64_t, Json> pending_;  // request id -> waiting request
};

// The shared state: the manager behind its lock (held for a whole request to the helper).
struct ProcessManagerState {
  explicit ProcessManagerState(std::filesystem::path plugin_path) : manager(ProcessManager(std::move(plugin_path))) {}
  Guarded<ProcessManager> manager;
};

}  // namespace orbitane::desktop
