#include <atomic>

#include <gtest/gtest.h>

#include "engines/install_pipeline.hpp"
#include "support/recording_channel.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;

// One install of a kind at a time: a refused run leaves the running install's claim and cancel
// request alone; a run that fails early still gives its claim back.
TEST(InstallPipeline, OneInstallOfAKindAtATimeAndTheClaimEndsWithTheRun) {
  std::atomic<bool> running{true};
  CancelToken cancel;
  cancel.cancel();
  InstallRecord record;
  record.tag = "[Test]";
  record.running = &running;
  record.busy = "busy";
  record.cancel = &cancel;
  record.start = progress::starting();
  InstallSteps steps;
  steps.archive = []() -> Result<fs::path> { return fail_text("no folder"); };
  steps.unpack = [](const Downloaded&) -> Status { return {}; };
  const InstallPipeline pipeline(record, steps);
  test::RecordingChannel channel;

  auto refused = pipeline.run(&channel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "busy");
  EXPECT_TRUE(running);
  EXPECT_TRUE(cancel.cancelled());

  running = false;
  auto failed = pipeline.run(&channel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no folder");
  EXPECT_FALSE(running);
  EXPECT_FALSE(cancel.cancelled());
  EXPECT_TRUE(channel.messages().empty());
}

}  // namespace
}  // namespace orbitane::engines
