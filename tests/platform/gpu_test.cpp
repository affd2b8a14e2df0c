// The GPU probe's contract (platform/gpu.hpp), held by the render-node probe on a folder of its
// own and by the scripted one alike: no GPU answers false, never an error; a present one true, to
// any number of threads.
#include "platform/linux/gpu.hpp"

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/gpu.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

struct SimKind {
  std::shared_ptr<GpuProbe> absent() { return std::make_shared<SimGpuProbe>(false); }
  std::shared_ptr<GpuProbe> present() { return std::make_shared<SimGpuProbe>(true); }
};

// Machines under test have no GPU of their own to rely on: the device folder is the test's.
struct LinuxKind {
  test::TempDir dir;
  std::shared_ptr<GpuProbe> absent() { return make_linux_gpu_probe(dir / "missing"); }
  std::shared_ptr<GpuProbe> present() {
    std::filesystem::create_directories(dir / "dri");
    std::ofstream(dir / "dri" / "renderD128");
    return make_linux_gpu_probe(dir / "dri");
  }
};

template <class Kind>
class GpuProbeContract : public ::testing::Test {
 protected:
  Kind kind_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(GpuProbeContract, Kinds);

TYPED_TEST(GpuProbeContract, AnswersPresenceToEveryThreadAndAbsenceAsFalse) {
  auto absent = this->kind_.absent();
  auto present = this->kind_.present();
  EXPECT_FALSE(absent->driver_present());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(present->driver_present());
        EXPECT_FALSE(absent->driver_present());
      }
    });
  }
  for (auto& th : threads) th.join();
}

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
