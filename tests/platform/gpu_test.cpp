#include "platform/linux/gpu.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

TEST(LinuxGpuProbe, AnswersByTheRenderNodes) {
  test::TempDir dir;
  EXPECT_FALSE(make_linux_gpu_probe(dir / "missing")->driver_present());
  EXPECT_FALSE(make_linux_gpu_probe(dir.path())->driver_present());
  std::ofstream(dir / "card0");
  std::ofstream(dir / "renderD");
  EXPECT_FALSE(make_linux_gpu_probe(dir.path())->driver_present());
  std::ofstream(dir / "renderD128");
  EXPECT_TRUE(make_linux_gpu_probe(dir.path())->driver_present());
}

}  // namespace
}  // namespace orbitane::platform
