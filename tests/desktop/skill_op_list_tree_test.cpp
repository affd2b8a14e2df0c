// list_tree over real folders: depth, hidden names, links listed but not entered, the cap, and a
// tree far larger than the cap.
#include <gtest/gtest.h>

#include <set>

#include "skill_op_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;

// These tests build small folder trees under a temporary home, run the list_tree op on them and
// compare the JSON it answers with what was written to disk. The first walks one tree twice, with
// default arguments and then with a greater depth and hidden names, and ends on a missing path.
// The second fills a flat folder and moves the cap around its size. Paths are gathered into a set,
// so the comparisons don't depend on listing order.
std::set<std::string> names_of(const OrderedJson& r) {
  std::set<std::string> out;
  for (const auto& e : r["entries"]) out.insert(e["path"].get<std::string>());
  return out;
}

TEST(ListTree, ListsToTheDepthAskedWithTypesSizesAndTimes) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  const fs::path root = home / "root";
  test_ops::write_file(root / "a.txt", "hello");
  test_ops::write_file(root / "sub/b.pdf", "1234567");
  test_ops::write_file(root / "sub/deep/c.md", "c");
  test_ops::write_file(root / ".hidden", "h");
  test_ops::write_file(home / "outside/secret.txt", "s");
  fs::create_directory_symlink(home / "outside", root / "link");
  // Two days back, so that the check below can ask for more than 47 hours and still leave an hour
  // of slack.
  fs::last_write_time(root / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));

  auto one = test_ops::run(env, "list_tree", {{"path", root.string()}});
  // Without maxDepth only the first level is listed, so sub appears but sub/b.pdf does not, and
  // .hidden is left out.
  EXPECT_EQ(names_of(one), (std::set<std::string>{(root / "a.txt").string(), (root / "sub").string(),
                                                   (root / "link").string()}));
  for (const auto& e : one["entries"]) {
    if (e["name"] == "a.txt") {
      EXPECT_EQ(e["type"], "file");
      EXPECT_EQ(e["size"], 5);
      EXPECT_FALSE(e["isDirectory"].get<bool>());
      EXPECT_EQ(e["depth"], 1);
      EXPECT_EQ(e["modifiedAt"].get<std::string>().size(), 19u);  // yyyy-MM-dd HH:mm:ss
      EXPECT_LT(e["mtimeMs"].get<std::int64_t>() / 1000, std::time(nullptr) - 47 * 3600);
    }
    if (e["name"] == "sub") {
      EXPECT_TRUE(e["size"].is_null());
      EXPECT_EQ(e["type"], "directory");
    }
    if (e["name"] == "link") {
      EXPECT_EQ(e["type"], "link");
    }
  }
  // The set of names would hide an entry listed twice; the count would not.
  EXPECT_EQ(one["count"], 3);
  EXPECT_FALSE(one["truncated"].get<bool>());

  // c.md sits at depth 3 (sub, deep, c.md), so 5 reaches below the whole tree and would also reach
  // secret.txt if the link were followed.
  auto all = test_ops::run(env, "list_tree", {{"path", root.string()}, {"maxDepth", 5}, {"hidden", true}});
  auto got = names_of(all);
  EXPECT_TRUE(got.contains((root / "sub/deep/c.md").string()));
  EXPECT_TRUE(got.contains((root / ".hidden").string()));
  for (const auto& p : got) EXPECT_EQ(p.find("secret"), std::string::npos) << "a link was entered: " << p;

  auto missing = desktop_skill_op(env, "list_tree", {{"path", (root / "nope").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Path not found: " + (root / "nope").string());
}

TEST(ListTree, TheCapAnswersOnAFolderOfManyEntries) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  const fs::path root = home / "many";
  fs::create_directories(root);
  for (int i = 0; i < 250; ++i) test_ops::write_file(root / ("f" + std::to_string(i)), "");
  auto r = test_ops::run(env, "list_tree", {{"path", root.string()}, {"cap", 200}});
  EXPECT_EQ(r["count"], 200);
  EXPECT_EQ(r["entries"].size(), 200u);
  EXPECT_TRUE(r["truncated"].get<bool>());
  // A cap equal to the number of entries cuts nothing off, so truncated means that entries were
  // left out, not that the cap was reached.
  auto exact = test_ops::run(env, "list_tree", {{"path", root.string()}, {"cap", 250}});
  EXPECT_FALSE(exact["truncated"].get<bool>());
}

}  // namespace
}  // namespace orbitane::desktop
