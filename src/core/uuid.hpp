#pragma once
#include <string>

namespace orbitane {

// A random version-4 UUID, 36 characters, lower-case and hyphenated. Safe from any thread.
std::string uuid_v4();

}  // namespace orbitane
