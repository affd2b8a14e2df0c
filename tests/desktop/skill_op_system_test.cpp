// disk_usage and env_info: this machine's mounts, and places and system files given by the test.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/sim/system_info.hpp"
#include "skill_op_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {

// Both ops read system files whose paths come from env.places, so a test can point them at the
// real machine or at text it wrote itself. The disk_usage tests go from the live mount table,
// where only relations between numbers can be checked, to a written one with a known answer. The
// env_info test fills in places and a simulated memory sample before its single call, then checks
// the values and the order of the keys.
TEST(DiskUsage, TheRootAnswersForTheSystemDriveAndOtherLettersAreNotFound) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  env.places.mountinfo = "/proc/self/mountinfo";
  auto all = test_ops::run(env, "disk_usage", Json::object());
  ASSERT_EQ(all["status"], "success");
  bool root = false;
  for (const auto& d : all["drives"]) {
    // Sizes differ from machine to machine, but used and free must add up to the total exactly.
    EXPECT_EQ(d["totalBytes"].get<std::uint64_t>(), d["usedBytes"].get<std::uint64_t>() + d["freeBytes"].get<std::uint64_t>());
    root = root || d["drive"] == "/";
  }
  EXPECT_TRUE(root) << all.dump();
  EXPECT_NE(all["message"].get<std::string>().find("/ 已用 "), std::string::npos);

  // Callers may name the system drive in Windows style; case and the colon don't matter, and the
  // answer still shows the real mount point.
  for (std::string c : {"C", "c:", "C:"}) {
    auto r = test_ops::run(env, "disk_usage", {{"drive", c}});
    ASSERT_EQ(r["drives"].size(), 1u) << c;
    EXPECT_EQ(r["drives"][0]["drive"], "/");
  }
  for (std::string d : {"d", "D:"}) {
    auto r = test_ops::run(env, "disk_usage", {{"drive", d}});
    EXPECT_EQ(r["status"], "error");
    // The letter is brought to one form before it is reported, so "d" also yields "D:".
    EXPECT_EQ(r["message"], "未找到磁盘: D:");
  }
  // A path names the file system holding it.
  auto here = test_ops::run(env, "disk_usage", {{"drive", home.path().string()}});
  EXPECT_EQ(here["drives"].size(), 1u) << here.dump();
}

// Device 0:1 is mounted at / and at /srv/x, and the shorter path stands for it. The squashfs loop
// image and proc are dropped, so four mount lines give one drive.
TEST(DiskUsage, EachDeviceCountsOnceAtItsShortestMountPoint) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  // The root's device as a second, bind mount; a loop image; a pseudo file system.
  test_ops::write_file(home / "mountinfo",
                       "22 1 0:1 / / rw - ext4 /dev/vda rw\n"
                       "30 22 0:1 /x /srv/x rw shared:1 - ext4 /dev/vda rw\n"
                       "31 22 7:0 / /snap/core squashfs ro - squashfs /dev/loop0 ro\n"
                       "32 22 0:5 / /proc rw - proc proc rw\n");
  env.places.mountinfo = home / "mountinfo";
  auto r = test_ops::run(env, "disk_usage", Json::object());
  ASSERT_EQ(r["drives"].size(), 1u) << r.dump();
  EXPECT_EQ(r["drives"][0]["drive"], "/");
  EXPECT_EQ(r["drives"][0]["device"], "/dev/vda");
}

TEST(EnvInfo, AnswersTheSystemTheUserAndTheirFolders) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  // NAME comes first and also ends in NAME=, so the reader has to match the whole key to get the
  // PRETTY_NAME value.
  test_ops::write_file(home / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  test_ops::write_file(home / "cpuinfo", "processor\t: 0\nvendor_id\t: X\nmodel name\t: Test CPU @ 3.00GHz\n");
  env.places.os_release = home / "os-release";
  env.places.cpuinfo = home / "cpuinfo";
  env.places.desktop = home / "桌面";
  // env keeps a plain pointer to this object, so it has to live until the op has run.
  platform::Platform p;
  auto sim = std::make_shared<platform::SimSystemInfo>();
  // 16 shifted left by 30 is 16 GiB in bytes, which the op reports as 16.0: its GB is 2^30 bytes.
  sim->set_sample(platform::SystemSample{.memory_total = 16ull << 30});
  p.system_info = sim;
  env.platform = &p;
  auto r = test_ops::run(env, "env_info", Json());
  EXPECT_EQ(r["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r["processorName"], "Test CPU @ 3.00GHz");
  EXPECT_EQ(r["desktop"], (home / "桌面").string());
  EXPECT_EQ(r["userProfile"], home.path().string());
  // The host and user names depend on the machine, so they are checked only for being present.
  EXPECT_FALSE(r["computerName"].get<std::string>().empty());
  EXPECT_FALSE(r["userName"].get<std::string>().empty());
  EXPECT_EQ(r["totalMemoryGB"], 16.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Comparing a vector pins the order of the keys as well as their names, so adding or moving a
  // field in the answer breaks this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "computerName", "userName", "userProfile", "desktop", "documents",
                                            "downloads", "tempDir", "totalMemoryGB", "processorName"}));
}

}  // namespace
}  // namespace orbitane::desktop
