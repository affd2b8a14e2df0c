/*
 * Tells whether a GPU driver is there by scanning a device folder afresh on each call; a folder
 * that is missing or cannot be read counts as no driver.
 */
#include "platform/linux/gpu.hpp"

#include <string>

namespace orbitane::platform {
namespace {

class DrmGpuProbe final : public GpuProbe {
 public:
  explicit DrmGpuProbe(std::filesystem::path dir) : dir_(std::move(dir)) {}

  bool driver_present() const override {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The prefix alone is 7 characters long, so renderD128 counts and a bare renderD does not.
      if (name.starts_with("renderD") && name.size() > 7) return true;
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<GpuProbe> make_linux_gpu_probe(std::filesystem::path dri_dir) {
  return std::make_shared<DrmGpuProbe>(std::move(dri_dir));
}

}  // namespace orbitane::platform
