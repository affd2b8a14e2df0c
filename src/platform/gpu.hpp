#pragma once
// GPU presence, as the embedding runtime asks for it before choosing where inference runs.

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

}  // namespace orbitane::platform
