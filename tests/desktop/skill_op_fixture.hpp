#pragma once
// The skill ops' tests: an op environment whose per-user places all lie in a test's own folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/skill_ops.hpp"
#include "platform/linux/process.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop::test_ops {

inline SkillOpEnv env_in(const std::filesystem::path& home) {
  SkillOpEnv e;
  e.places.home = home;
  e.places.config_home = home / ".config";
  e.places.data_home = home / ".local/share";
  e.places.cache_home = home / ".cache";
  e.places.desktop = home / "Desktop";
  e.places.documents = home / "Documents";
  e.places.downloads = home / "Downloads";
  e.places.temp = home / "tmp";
  e.places.application_dirs = {home / ".local/share/applications"};
  e.places.search_path = "/usr/bin:/bin";
  return e;
}

// The op's answer; a failure fails the test (and answers null).
inline OrderedJson run(SkillOpEnv& env, std::string_view op, const Json& args) {
  auto r = desktop_skill_op(env, op, args);
  EXPECT_TRUE(r) << op << ": " << r.error();
  return r ? *r : OrderedJson();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An op test in a home folder of its own, with this machine's processes for the ops that run
// programs.
class OpsTest : public ::testing::Test {
 protected:
  orbitane::test::TempDir home;
  SkillOpEnv env = env_in(home.path());
  platform::Platform platform;
  void SetUp() override {
    platform.processes = platform::make_linux_processes();
    env.platform = &platform;
  }
};

}  // namespace orbitane::desktop::test_ops
