/*
 * Answers each request to set a window attribute with an error that names the attribute's number;
 * handle and value are ignored.
 */
#include "platform/linux/window_attributes.hpp"

namespace orbitane::platform {

Status LinuxWindowAttributes::set_attribute(std::uint64_t, std::uint32_t attribute, std::uint32_t) {
  return fail("window attribute {} is not supported by this desktop", attribute);
}

std::shared_ptr<WindowAttributes> make_linux_window_attributes() { return std::make_shared<LinuxWindowAttributes>(); }

}  // namespace orbitane::platform
