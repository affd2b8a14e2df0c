#pragma once
// GPU presence, as the embedding runtime asks for it before choosing where inference runs.
#include <filesystem>
#include <memory>

namespace orbitane::platform {

class GpuProbe {
 public:
  GpuProbe() = default;
  GpuProbe(const GpuProbe&) = delete;
  GpuProbe& operator=(const GpuProbe&) = delete;
  virtual ~GpuProbe() = default;

  // True when a GPU driver that inference could use is present. Never fails: a system that cannot
  // be inspected answers false. Safe to call from several threads at once.
  virtual bool driver_present() const = 0;
};

// The machine's probe: true when the DRM device folder (normally /dev/dri) holds a render node
// ("renderD" followed by its number), which a loaded GPU kernel driver provides.
std::shared_ptr<const GpuProbe> system_gpu_probe(std::filesystem::path dri_dir = "/dev/dri");

}  // namespace orbitane::platform
