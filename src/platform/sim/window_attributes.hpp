/*
 * Answers window attribute calls from memory and keeps their arguments for reading back, without
 * touching a window manager.
 */
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_attributes.hpp"

namespace orbitane::platform {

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
  // Mutable so that the const calls() can lock it while copying the log.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  // Applies to every handle and attribute alike until replaced; empty means success.
  std::string failure_;
};

std::shared_ptr<WindowAttributes> make_sim_window_attributes();

}  // namespace orbitane::platform
