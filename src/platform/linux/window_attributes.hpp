#pragma once
#include <memory>

#include "platform/window_attributes.hpp"

namespace orbitane::platform {

// This desktop has no such attributes: every call reports that.
class LinuxWindowAttributes final : public WindowAttributes {
 public:
  Status set_attribute(std::uint64_t native_handle, std::uint32_t attribute, std::uint32_t value) override;
};

std::shared_ptr<WindowAttributes> make_linux_window_attributes();

}  // namespace orbitane::platform
