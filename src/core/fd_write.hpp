#pragma once
// Writing a whole buffer to a file descriptor, across short writes and interruptions.
#include <cstddef>

#include "core/result.hpp"

namespace orbitane {

// Writes the `size` bytes at `data` to `fd`. Error: the system's text of the failed write.
Status write_all(int fd, const char* data, std::size_t size);

}  // namespace orbitane
