// copy_paths and move_paths on real folders: nothing is ever replaced, folders never go into
// themselves, links are carried as links, and a move across file systems copies, flushes and
// then removes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "skill_op_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test_ops::read_file;
using test_ops::write_file;

// Copy and move share one argument shape and one set of rules, so most tests here run twice, once
// for each op name, and differ only in whether the source is still there afterwards. Each test
// lays out real files, runs the op through the shared environment and reads the disk back,
// checking the untouched files as well as the new ones. The last test is for moves alone: it needs
// a second file system and is skipped when there is none.
Json transfer(const fs::path& from, const fs::path& to, bool into = false) {
  return {{"sources", {from.string()}}, {"destination", to.string()}, {"intoFolder", into}};
}

// The test parameter is the op's name. home is declared before env because env is built from its
// path, and members are initialised in the order of their declaration.
class Transfer : public ::testing::TestWithParam<std::string> {
 protected:
  test::TempDir home;
  SkillOpEnv env = test_ops::env_in(home.path());
  std::string op() const { return GetParam(); }
  // Used in checks such as exists(source) == !moves(): a copy keeps the source and a move takes it
  // away.
  bool moves() const { return op() == "move_paths"; }
};

TEST_P(Transfer, ATakenNameGetsTheNextFreeNumberAndNothingIsReplaced) {
  write_file(home / "src/report.pdf", "new");
  write_file(home / "dst/report.pdf", "old");
  write_file(home / "dst/report (2).pdf", "older");
  // dst is an existing folder, so the file goes inside it even though intoFolder is false.
  // report.pdf and report (2).pdf are taken, which leaves (3).
  auto r = test_ops::run(env, op(), transfer(home / "src/report.pdf", home / "dst"));
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["results"][0]["destination"], (home / "dst/report (3).pdf").string());
  EXPECT_TRUE(r["results"][0]["renamed"].get<bool>());
  EXPECT_EQ(read_file(home / "dst/report.pdf"), "old");
  EXPECT_EQ(read_file(home / "dst/report (2).pdf"), "older");
  EXPECT_EQ(read_file(home / "dst/report (3).pdf"), "new");
  EXPECT_EQ(fs::exists(home / "src/report.pdf"), !moves());

  // A destination that names a new path is the new name; a taken one is not replaced either.
  write_file(home / "a.txt", "a");
  write_file(home / "b.txt", "b");
  // Here the destination is an existing file, not a folder, so it is read as the wanted name and
  // numbered in its own folder.
  auto named = test_ops::run(env, op(), transfer(home / "a.txt", home / "b.txt"));
  EXPECT_EQ(named["results"][0]["destination"], (home / "b (2).txt").string());
  EXPECT_EQ(read_file(home / "b.txt"), "b");
  write_file(home / "c.txt", "c");
  auto fresh = test_ops::run(env, op(), transfer(home / "c.txt", home / "d.txt"));
  EXPECT_EQ(fresh["results"][0]["destination"], (home / "d.txt").string());
  EXPECT_FALSE(fresh["results"][0]["renamed"].get<bool>());
}

// A copy into its own subtree could go on feeding itself, and a move would cut the folder off from
// its parent, so both are refused before anything is written.
TEST_P(Transfer, AFolderIsNeverPutIntoItselfOrBelowItself) {
  write_file(home / "proj/sub/x.txt", "x");
  fs::create_directory_symlink(home / "proj/sub", home / "alias");  // the same folder by another road
  // The folder itself, a folder below it, and a link to that folder. The last has no textual
  // prefix in common with proj, so comparing path strings would miss it; the links have to be
  // resolved.
  for (const fs::path& to : {home / "proj", home / "proj/sub", home / "alias"}) {
    auto r = test_ops::run(env, op(), transfer(home / "proj", to, true));
    EXPECT_EQ(r["status"], "error") << to;
    EXPECT_NE(r["results"][0]["error"].get<std::string>().find("cannot be put into itself"), std::string::npos);
  }
  EXPECT_EQ(read_file(home / "proj/sub/x.txt"), "x");
  EXPECT_FALSE(fs::exists(home / "proj/proj"));
  EXPECT_FALSE(fs::exists(home / "proj/sub/proj"));
}

TEST_P(Transfer, FoldersGoWholeWithLinksKeptAsLinksAndSeveralSourcesGoIntoOneFolder) {
  write_file(home / "outside/secret.txt", "s");
  write_file(home / "tree/a/b.txt", "b");
  ::chmod((home / "tree/a/b.txt").c_str(), 0750);
  fs::create_directory_symlink(home / "outside", home / "tree/link");
  write_file(home / "one.txt", "1");
  // box does not exist yet. With several sources it is created as a folder to hold them, rather
  // than taken as a new name.
  auto r = test_ops::run(env, op(), {{"sources", {(home / "tree").string(), (home / "one.txt").string(),
                                                   (home / "missing").string()}},
                                     {"destination", (home / "box").string()}});
  // The missing source fails alone: the other two are still carried over, and the results keep the
  // order of the sources, so the failure is at index 2.
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["successCount"], 2);
  EXPECT_EQ(r["failCount"], 1);
  EXPECT_NE(r["results"][2]["error"].get<std::string>().find("Source not found"), std::string::npos);
  EXPECT_EQ(read_file(home / "box/tree/a/b.txt"), "b");
  // 0750 is neither a usual default for new files nor likely to come from the umask, so finding it
  // shows that the mode was carried over.
  EXPECT_EQ(fs::status(home / "box/tree/a/b.txt").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_TRUE(fs::is_symlink(home / "box/tree/link"));
  EXPECT_EQ(fs::read_symlink(home / "box/tree/link"), home / "outside");
  EXPECT_EQ(read_file(home / "box/one.txt"), "1");
  EXPECT_EQ(fs::exists(home / "tree"), !moves());
  // The link was carried and not followed, so even a move leaves the contents of its target in
  // place.
  EXPECT_EQ(read_file(home / "outside/secret.txt"), "s");
}

INSTANTIATE_TEST_SUITE_P(Ops, Transfer, ::testing::Values("copy_paths", "move_paths"));

// A second file system for the move: the shared-memory one, when it is writable and another
// device than the temporary folder.
std::optional<fs::path> other_file_system(const fs::path& here) {
  struct stat a, b;
  // On the same device a plain rename would do and the copying path would go untested, so equal
  // device numbers count as no second file system.
  if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

TEST(MovePaths, AcrossFileSystemsCopiesThenRemovesTheSource) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  auto shm = other_file_system(home.path());
  if (!shm) GTEST_SKIP() << "no second writable file system";
  // /dev/shm is shared by the whole machine; the process id and the temporary folder's name keep
  // parallel runs apart.
  const fs::path there = *shm / ("orbitane-move-" + std::to_string(::getpid()) + "-" + home.path().filename().string());
  fs::create_directories(there);
  write_file(there / "docs/x.txt", "x");
  write_file(there / "docs/in/y.txt", "yy");
  write_file(home / "docs/old.txt", "taken");
  auto r = test_ops::run(env, "move_paths", transfer(there / "docs", home.path(), true));
  EXPECT_EQ(r["status"], "success");
  // docs is taken in home, so the folder as a whole gets a number; its files are not merged into
  // the existing docs.
  EXPECT_EQ(r["results"][0]["destination"], (home / "docs (2)").string());
  EXPECT_EQ(read_file(home / "docs (2)/x.txt"), "x");
  EXPECT_EQ(read_file(home / "docs (2)/in/y.txt"), "yy");
  EXPECT_EQ(read_file(home / "docs/old.txt"), "taken");
  EXPECT_FALSE(fs::exists(there / "docs"));
  // This folder lies outside home, so the TempDir does not clean it up.
  fs::remove_all(there);
}

}  // namespace
}  // namespace orbitane::desktop
