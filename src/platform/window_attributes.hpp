#pragma once
// Window-manager attributes of a native window (dark title bar, shake-to-minimise and the like),
// numbered as the desktop's window manager numbers them.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

class WindowAttributes {
 public:
  virtual ~WindowAttributes() = default;
  // Sets a 4-byte attribute on the window. Error: the window manager's refusal, or that the
  // desktop has no such attribute. Thread-safe.
  virtual Status set_attribute(std::uint64_t native_handle, std::uint32_t attribute, std::uint32_t value) = 0;
};

// This desktop has no such attributes: every call reports that.
class LinuxWindowAttributes final : public WindowAttributes {
 public:
  Status set_attribute(std::uint64_t native_handle, std::uint32_t attribute, std::uint32_t value) override;
};

// Records every call; fails with `failure` when it is set.
class SimWindowAttributes final : public WindowAttributes {
 public:
  struct Call {
    std::uint64_t handle;
    std::uint32_t attribute;
    std::uint32_t value;
  };
  Status set_attribute(std::uint64_t native_handle, std::uint32_t attribute, std::uint32_t value) override;
  std::vector<Call> calls() const;
  void set_failure(std::string failure);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::string failure_;
};

}  // namespace orbitane::platform
