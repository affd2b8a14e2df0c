#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/linux/registry.hpp"
#include "platform/sim/registry.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LinuxRegistry, KeysAndValuesOutliveTheProcessAndIgnoreLetterCase) {
  test::TempDir t;
  const auto hive = t / "cfg" / "registry" / "HKEY_CURRENT_USER.json";
  {
    LinuxRegistry reg(hive);
    auto classes = reg.open_user_key("Software\\Classes", RegistryAccess::write);
    ASSERT_TRUE(classes) << classes.error();
    RegistryKey c(reg, *classes);
    auto progid = reg.create_key(c.handle(), "Example.Doc");
    ASSERT_TRUE(progid) << progid.error();
    RegistryKey p(reg, *progid);
    ASSERT_TRUE(reg.set_default_value(p.handle(), "文档"));
    auto cmd = reg.create_key(p.handle(), "shell\\open\\command");
    ASSERT_TRUE(cmd);
    RegistryKey k(reg, *cmd);
    ASSERT_TRUE(reg.set_default_value(k.handle(), "\"/opt/x\" \"%1\""));
  }
  LinuxRegistry again(hive);
  EXPECT_EQ(again.default_value("software\\CLASSES\\example.doc").value(), "文档");
  EXPECT_EQ(again.default_value("Software\\Classes\\Example.Doc\\shell\\open\\command").value(), "\"/opt/x\" \"%1\"");
  // Keys on the way exist, without a value.
  EXPECT_TRUE(again.open_user_key("Software\\Classes\\Example.Doc\\shell", RegistryAccess::read));
  EXPECT_EQ(again.default_value("Software\\Classes\\Example.Doc\\shell").value(), std::nullopt);
  EXPECT_FALSE(again.open_user_key("Software\\Classes\\Missing", RegistryAccess::read));
}

TEST(LinuxRegistry, ReadOnlyHandleCannotWrite) {
  test::TempDir t;
  LinuxRegistry reg(t / "hive.json");
  auto h = reg.open_user_key("Software\\Classes", RegistryAccess::read);
  ASSERT_TRUE(h);
  EXPECT_FALSE(reg.create_key(*h, "X"));
  EXPECT_FALSE(reg.set_default_value(*h, "v"));
  reg.close_key(*h);
  EXPECT_FALSE(reg.set_default_value(*h, "v"));  // closed
}

TEST(LinuxRegistry, UnusableStoreRefusesToOpenAndIsLeftAlone) {
  test::TempDir t;
  // A damaged store is not replaced by a fresh one (that would lose the user's keys).
  const auto hive = t / "hive.json";
  std::ofstream(hive) << "{ not json";
  LinuxRegistry damaged(hive);
  EXPECT_FALSE(damaged.open_user_key("Software\\Classes", RegistryAccess::write));
  EXPECT_FALSE(damaged.default_value("Software"));
  EXPECT_EQ(slurp(hive), "{ not json");
  // A folder that cannot exist (its parent is a file).
  std::ofstream(t / "file") << "x";
  LinuxRegistry nowhere(t / "file" / "hive.json");
  EXPECT_FALSE(nowhere.open_user_key("Software\\Classes", RegistryAccess::write));
}

TEST(SimRegistry, RecordsCallsAndFailsWhereTold) {
  SimRegistry reg;
  reg.set_failure("create", "denied", "Software\\Classes\\B");
  auto c = reg.open_user_key("Software\\Classes", RegistryAccess::write);
  ASSERT_TRUE(c);
  {
    RegistryKey classes(reg, *c);
    auto a = reg.create_key(*c, "A");
    ASSERT_TRUE(a);
    RegistryKey ka(reg, *a);
    ASSERT_TRUE(reg.set_default_value(*a, "va"));
    auto b = reg.create_key(*c, "B");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "denied");
  }
  EXPECT_EQ(reg.open_count(), 0u);
  EXPECT_EQ(reg.calls(), (std::vector<std::string>{"open Software\\Classes", "create Software\\Classes\\A",
                                                   "set Software\\Classes\\A = va", "create Software\\Classes\\B",
                                                   "close Software\\Classes\\A", "close Software\\Classes"}));
  EXPECT_EQ(reg.default_value("software\\classes\\a").value(), "va");
}

}  // namespace
}  // namespace orbitane::platform
