#include "platform/window_attributes.hpp"

namespace orbitane::platform {

Status LinuxWindowAttributes::set_attribute(std::uint64_t, std::uint32_t attribute, std::uint32_t) {
  return fail("window attribute {} is not supported by this desktop", attribute);
}

}  // namespace orbitane::platform
