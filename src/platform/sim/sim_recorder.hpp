#pragma once
// What every in-memory service shares: a log of the calls made on it, in order, and failures a
// test asks for. A failure is set per operation, optionally for one target only (a key path, a
// scheme); the call is recorded whether or not it then fails. Thread-safe.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

class SimRecorder {
 public:
  // Makes `op` fail with `error`; with a `target`, only calls on that target fail.
  void set_failure(std::string op, std::string error, std::string target = {});
  void clear_failures();
  // The recorded calls, oldest first.
  std::vector<std::string> calls() const;

 protected:
  // Records `call` and returns the failure set for (op, target) or for op on every target.
  Status record(std::string call, std::string_view op, std::string_view target = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> failures_;
};

}  // namespace orbitane::platform
