// kill_by_name on this machine's process table: the exact name only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "platform/linux/system_info.hpp"
#include "platform/platform.hpp"
#include "skill_op_fixture.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts two copies of sleep from the temporary home, one whose name merely extends the other's,
// and asks the op to end the shorter. The exit status and the answer show which was hit, and a
// last request with a truncated name must match nothing. The longer process is ended at the close.
TEST(KillByName, EndsProcessesOfExactlyThatNameAndSparesLongerOnes) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  platform::Platform p;
  p.system_info = platform::make_linux_system_info();
  env.platform = &p;
  // Names of this test process's own: a second copy of the suite may run beside it.
  const std::string name = "orbkill" + std::to_string(::getpid());
  fs::copy_file("/bin/sleep", home / name);
  fs::copy_file("/bin/sleep", home / (name + "music"));
  auto exact = test::spawn((home / name).string(), {"30"});
  auto longer = test::spawn((home / (name + "music")).string(), {"30"});
  ASSERT_TRUE(exact && longer);

  // The ".EXE" ending is dropped before matching, as searchNames shows.
  auto r = test_ops::run(env, "kill_by_name", {{"names", {name + ".EXE"}}});
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["searchNames"], OrderedJson::array({name}));
  ASSERT_EQ(r["killed"].size(), 1u);
  EXPECT_EQ(r["killed"][0]["pid"], (*exact)->pid());
  EXPECT_EQ(r["message"], "已终止 1 个进程 (" + name + ")");
  auto code = (*exact)->wait();
  ASSERT_TRUE(code);
  // Death by signal is reported as 128 plus its number: 137 for SIGKILL.
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(*(*longer)->try_wait(), std::nullopt);  // still running

  // One character short, this is a prefix of the surviving process's name.
  auto none = test_ops::run(env, "kill_by_name", {{"names", {name.substr(0, name.size() - 1)}}});
  EXPECT_FALSE(none["success"].get<bool>());
  EXPECT_EQ(none["message"], "未找到匹配的运行进程");
  (void)(*longer)->terminate();
  (void)(*longer)->wait();
}

}  // namespace
}  // namespace orbitane::desktop
