/*
 * Checks the per-user temporary folder: it is made directly below TMPDIR, open to its owner alone,
 * and its mode is set back on a later call if it was widened. The fixture points TMPDIR at a new
 * folder before each test, so no test sees the folder of another.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::paths {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  // lstat reports on a link itself, so a link to a private folder would not pass for one.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class UserTempDir : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  test::TempDir tmp;
};

TEST_F(UserTempDir, IsCreatedPrivateAndClosedAgainWhenOpened) {
  auto dir = user_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), tmp.path());
  EXPECT_EQ(mode_of(*dir), 0700u);
  ASSERT_EQ(::chmod(dir->c_str(), 0777), 0);
  auto again = user_temp_dir();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(UserTempDir, RefusesALinkOrAFileInItsPlace) {
  // The name must match the one user_temp_dir builds from the user id, or the obstacles would
  // stand beside its folder and prove nothing.
  fs::path name = tmp / ("orbitane-tmp-" + std::to_string(::getuid()));
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", name);
  EXPECT_FALSE(user_temp_dir());
  fs::remove(name);
  std::ofstream(name) << "x";
  EXPECT_FALSE(user_temp_dir());
}

}  // namespace
}  // namespace orbitane::paths
