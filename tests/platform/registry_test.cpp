// The registry's contract (platform/registry.hpp), held by the JSON hive file and by the memory
// store alike; then what is the hive file's own.
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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

struct SimKind {
  std::shared_ptr<Registry> make() { return make_sim_registry(); }
};

struct LinuxKind {
  test::TempDir dir;
  std::shared_ptr<Registry> make() { return std::make_shared<LinuxRegistry>(dir / "registry" / "hive.json"); }
};

template <class Kind>
class RegistryContract : public ::testing::Test {
 protected:
  Kind kind_;
  std::shared_ptr<Registry> reg_ = kind_.make();
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(RegistryContract, Kinds);

// A fresh store holds the standard keys; a created key brings the keys on its way (without a
// value); names match whatever their letter case and keep the case they were created with.
TYPED_TEST(RegistryContract, KeysOnTheWayExistAndLetterCaseIsIgnored) {
  Registry& reg = *this->reg_;
  EXPECT_EQ(reg.default_value("Software").value(), std::nullopt);
  EXPECT_EQ(reg.default_value("Software\\Classes\\Missing").value(), std::nullopt);
  EXPECT_FALSE(reg.open_user_key("Software\\Classes\\Missing", RegistryAccess::read));
  auto classes = reg.open_user_key("software\\CLASSES", RegistryAccess::write);
  ASSERT_TRUE(classes) << classes.error();
  RegistryKey c(reg, *classes);
  auto progid = reg.create_key(c.handle(), "Example.Doc");
  ASSERT_TRUE(progid) << progid.error();
  RegistryKey p(reg, *progid);
  ASSERT_TRUE(reg.set_default_value(p.handle(), "文档"));
  auto cmd = reg.create_key(p.handle(), "shell\\\\open\\command\\");
  ASSERT_TRUE(cmd) << cmd.error();
  RegistryKey k(reg, *cmd);
  ASSERT_TRUE(reg.set_default_value(k.handle(), "\"/opt/x\" \"%1\""));
  ASSERT_TRUE(reg.set_default_value(k.handle(), "\"/opt/y\" \"%1\""));  // replaced

  EXPECT_EQ(reg.default_value("software\\CLASSES\\example.doc").value(), "文档");
  EXPECT_EQ(reg.default_value("Software\\Classes\\Example.Doc\\shell\\open\\command").value(), "\"/opt/y\" \"%1\"");
  EXPECT_TRUE(reg.open_user_key("Software\\Classes\\EXAMPLE.DOC\\shell", RegistryAccess::read));
  EXPECT_EQ(reg.default_value("Software\\Classes\\Example.Doc\\shell").value(), std::nullopt);
  // Opening an existing key by create_key keeps its value.
  auto again = reg.create_key(c.handle(), "EXAMPLE.doc");
  ASSERT_TRUE(again);
  reg.close_key(*again);
  EXPECT_EQ(reg.default_value("Software\\Classes\\Example.Doc").value(), "文档");
}

// A handle opened for reading, or closed, or never handed out cannot write; closing an unknown
// handle is no error.
TYPED_TEST(RegistryContract, OnlyHandlesOpenForWritingWrite) {
  Registry& reg = *this->reg_;
  auto h = reg.open_user_key("Software\\Classes", RegistryAccess::read);
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(reg.create_key(*h, "X"));
  EXPECT_FALSE(reg.set_default_value(*h, "v"));
  reg.close_key(*h);
  reg.close_key(*h);
  reg.close_key(987654);
  auto w = reg.open_user_key("Software\\Classes", RegistryAccess::write);
  ASSERT_TRUE(w);
  reg.close_key(*w);
  EXPECT_FALSE(reg.set_default_value(*w, "v"));
  EXPECT_FALSE(reg.create_key(*w, "X"));
  EXPECT_FALSE(reg.set_default_value(987654, "v"));
  EXPECT_EQ(reg.default_value("Software\\Classes\\X").value(), std::nullopt);
  EXPECT_EQ(reg.default_value("Software\\Classes").value(), std::nullopt);
}

// Keys made from several threads at once are all there afterwards.
TYPED_TEST(RegistryContract, ConcurrentWritersLoseNothing) {
  Registry& reg = *this->reg_;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto c = reg.open_user_key("Software\\Classes", RegistryAccess::write);
      ASSERT_TRUE(c);
      RegistryKey classes(reg, *c);
      for (int i = 0; i < 5; ++i) {
        auto k = reg.create_key(*c, "T" + std::to_string(t) + "\\K" + std::to_string(i));
        ASSERT_TRUE(k);
        RegistryKey key(reg, *k);
        EXPECT_TRUE(reg.set_default_value(*k, std::to_string(t * 10 + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(reg.default_value("Software\\Classes\\t" + std::to_string(t) + "\\k" + std::to_string(i)).value(),
                std::to_string(t * 10 + i));
    }
  }
}

TEST(LinuxRegistry, KeysAndValuesOutliveTheProcess) {
  test::TempDir t;
  const auto hive = t / "cfg" / "registry" / "HKEY_CURRENT_USER.json";
  {
    LinuxRegistry reg(hive);
    auto classes = reg.open_user_key("Software\\Classes", RegistryAccess::write);
    ASSERT_TRUE(classes) << classes.error();
    RegistryKey c(reg, *classes);
    auto progid = reg.create_key(c.handle(), "Example.Doc\\shell");
    ASSERT_TRUE(progid) << progid.error();
    RegistryKey p(reg, *progid);
    ASSERT_TRUE(reg.set_default_value(p.handle(), "文档"));
  }
  LinuxRegistry again(hive);
  EXPECT_EQ(again.default_value("software\\CLASSES\\example.doc\\SHELL").value(), "文档");
  EXPECT_TRUE(again.open_user_key("Software\\Classes\\Example.Doc", RegistryAccess::read));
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
