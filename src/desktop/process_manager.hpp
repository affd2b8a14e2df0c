#pragma once
// The OCR helper process: where its executable is, the running helper (started on first use) and
// the replies it still owes. Shared as one value behind a lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace orbitane::desktop {

class OcrHelper {
 public:
  // Holds the path; starts nothing (a missing executable surfaces on first use).
  explicit OcrHelper(std::filesystem::path plugin_path);
  OcrHelper(OcrHelper&&) = default;
  OcrHelper& operator=(OcrHelper&&) = default;

  const std::filesystem::path& plugin_path() const { return plugin_path_; }
  bool running() const { return helper_ != nullptr; }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::filesystem::path plugin_path_;
  std::unique_ptr<platform::ChildProcess> helper_;
  std::map<std::uint64_t, Json> pending_;  // request id -> waiting request
};

// The shared state: the helper behind its lock (held for a whole request to the helper).
struct ProcessManager {
  explicit ProcessManager(std::filesystem::path plugin_path) : helper(OcrHelper(std::move(plugin_path))) {}
  Guarded<OcrHelper> helper;
};

}  // namespace orbitane::desktop
