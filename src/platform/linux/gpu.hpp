#pragma once
#include <filesystem>
#include <memory>

#include "platform/gpu.hpp"

namespace orbitane::platform {

// True when the DRM device folder (normally /dev/dri) holds a render node ("renderD" followed by
// its number), which a loaded GPU kernel driver provides.
std::shared_ptr<GpuProbe> make_linux_gpu_probe(std::filesystem::path dri_dir = "/dev/dri");

}  // namespace orbitane::platform
