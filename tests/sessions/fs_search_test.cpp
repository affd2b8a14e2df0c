/*
 * Searches a small tree built anew for each test and checks which entries fs_search returns, in
 * what order and with which fields. Tests go through the fixture's search helper, or call
 * fs_search directly when the start itself is the subject. Depth counts from the start, which is
 * 0, and the default limit is 3. Results stop at 200 entries, so exact counts above that cannot be
 * expected. The unreadable-folder test forks, since it gives up root rights for good.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sessions/commands.hpp"
#include "sessions/fs_search.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using sessions::fs_search;

void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Being a set, it drops order and duplicates; the tests that care about either look at the hits
// themselves.
std::set<std::string> names(const OrderedJson& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(h["name"].get<std::string>());
  return out;
}

class FsSearch : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root = dir / "tree";
  void SetUp() override {
    touch(root / "Notes.txt", "12345");
    touch(root / "readme.MD");
    touch(root / "Q3_Report.xlsx");
    touch(root / "archive.tar.gz");
    // Depth 4 (sub, deeper, deepest, x.txt), one below the default limit, while y.txt at depth 3
    // is just within it.
    touch(root / "sub" / "deeper" / "deepest" / "x.txt");
    touch(root / "sub" / "deeper" / "y.txt");
    // The target "." is the folder that holds the link, so following it would lead back to the
    // root again and again.
    fs::create_directory_symlink(".", root / "loop");  // a cycle, never followed
  }
  OrderedJson search(const std::optional<std::string>& pattern, std::optional<std::uint64_t> depth = std::nullopt) {
    auto r = fs_search(root.string(), pattern, depth);
    EXPECT_TRUE(r);
    return *r;
  }
};

TEST_F(FsSearch, PatternPieces) {
  using S = std::set<std::string>;
  // Pieces are parted by semicolons or commas, the blanks around them are dropped, and case is
  // ignored. An entry needs to match one piece only.
  EXPECT_EQ(names(search("*.TXT; .md")), (S{"Notes.txt", "readme.MD", "y.txt"}));
  // With depth 10 the same pattern also reaches x.txt.
  EXPECT_EQ(names(search("*.txt", 10)), (S{"Notes.txt", "y.txt", "x.txt"}));
  EXPECT_EQ(names(search("report")), (S{"Q3_Report.xlsx"}));
  // Nothing stands between "re" and "port" in Q3_Report.xlsx, and there is text on both sides: the
  // star may match nothing, and the piece need not cover the whole name.
  EXPECT_EQ(names(search("re*port")), (S{"Q3_Report.xlsx"}));
  // U+3000 is the wide space of East Asian text, and it is dropped like an ordinary one. "DEEP"
  // has no star and finds the folders that contain it; folders match by name just as files do.
  EXPECT_EQ(names(search("*.tar.gz,\u3000DEEP ")), (S{"archive.tar.gz", "deeper", "deepest"}));
  // Separators alone are a pattern without pieces and find nothing, whereas no pattern at all
  // finds everything within the limits.
  EXPECT_EQ(search(";").size(), 0u);
  EXPECT_EQ(search("  ,\t").size(), 0u);
  EXPECT_EQ(search("*").size(), search(std::nullopt).size());
}

TEST_F(FsSearch, EntriesInWalkOrderWithTheirFields) {
  auto all = search(std::nullopt);
  ASSERT_FALSE(all.empty());
  // The start is itself an entry and comes first.
  EXPECT_EQ(all[0]["path"], root.string());
  EXPECT_EQ(all[0]["name"], "tree");
  EXPECT_EQ(all[0]["is_dir"], true);
  EXPECT_EQ(to_compact(all[0]).substr(0, 9), "{\"path\":\"");
  EXPECT_EQ(all[0].begin().key(), "path");
  std::vector<std::string> keys;
  for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size", "is_dir"}));

  std::map<std::string, OrderedJson> by_name;
  std::vector<std::string> order;
  for (const auto& h : all) {
    // Keyed by name alone, which works because no two entries of this tree share one.
    by_name[h["name"]] = h;
    order.push_back(h["path"]);
  }
  EXPECT_EQ(by_name["Notes.txt"]["size"], 5);
  EXPECT_EQ(by_name["Notes.txt"]["path"], (root / "Notes.txt").string());
  EXPECT_EQ(by_name["loop"]["is_dir"], false);  // a link to a folder is no folder
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name.count("x.txt"), 0u);  // depth 4
  // Each folder comes before what it holds.
  auto at = [&](const fs::path& p) { return std::find(order.begin(), order.end(), p.string()) - order.begin(); };
  // Only parent before child is checked, since the file system does not promise an order among the
  // entries of one folder.
  EXPECT_LT(at(root / "sub"), at(root / "sub" / "deeper"));
  EXPECT_LT(at(root / "sub" / "deeper"), at(root / "sub" / "deeper" / "y.txt"));

  // A start that ends in a separator gets no second one; a link as the start is followed.
  auto slash = fs_search(root.string() + "/", "notes", std::nullopt);
  ASSERT_EQ(slash->size(), 1u);
  EXPECT_EQ((*slash)[0]["path"], root.string() + "/Notes.txt");
  // A link is followed when it is the start, though not when it is met on the way. The paths keep
  // the spelling of the link and do not switch to its target.
  fs::create_directory_symlink(root, dir / "start-link");
  auto linked = fs_search((dir / "start-link").string(), "notes", std::nullopt);
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0]["path"], (dir / "start-link" / "Notes.txt").string());
}

TEST_F(FsSearch, DepthCapAndMissingStart) {
  // Depth 0 is a real limit and not "no limit": the start is returned and nothing below it.
  auto only_start = search(std::nullopt, 0);
  ASSERT_EQ(only_start.size(), 1u);
  EXPECT_EQ(only_start[0]["path"], root.string());
  // A start that does not exist gives an empty list, not an error.
  EXPECT_EQ(fs_search((dir / "missing").string(), std::nullopt, std::nullopt)->size(), 0u);
  for (int i = 0; i < 300; ++i) touch(root / "many" / ("f" + std::to_string(i) + ".log"));
  // 300 files match, and the cap cuts the answer to 200.
  EXPECT_EQ(search(".log").size(), 200u);
  // A deep chain with a large depth: no handle or stack trouble, every level found.
  fs::path deep = dir / "deep";
  // Together with the start, 301 nested folders whose names contain "d", so the walk has to go
  // some 200 levels down before the cap ends it.
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  auto chain = fs_search((dir / "deep").string(), "d", 1000);
  EXPECT_EQ(chain->size(), 200u);
}

TEST_F(FsSearch, HomeExpansion) {
  const char* old_profile = std::getenv("USERPROFILE");
  ::setenv("USERPROFILE", dir.path().c_str(), 1);
  auto r = fs_search("~/tree", "notes", std::nullopt);
  ASSERT_EQ(r->size(), 1u);
  // The home folder is written out in the results; the "~" does not come back.
  EXPECT_EQ((*r)[0]["path"], (root / "Notes.txt").string());
  if (old_profile) ::setenv("USERPROFILE", old_profile, 1); else ::unsetenv("USERPROFILE");
}

// A folder the user cannot list is yielded, and nothing below it. Run as an unprivileged user when
// the tests run as root (root lists every folder).
TEST_F(FsSearch, UnreadableFolderIsListedButNotEntered) {
  touch(root / "locked" / "secret.txt");
  fs::permissions(root / "locked", fs::perms::none);
  // The temporary folder itself must be open to others, or the unprivileged child could not even
  // reach the tree.
  fs::permissions(dir.path(), fs::perms::all);
  // The search runs in a child because the user change cannot be undone; the parent keeps its
  // rights for the clean-up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the right to change it is gone. Exit code 3 marks a
    // failed switch, apart from the 1 of a wrong search result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto hits = names(*fs_search(root.string(), std::nullopt, 5));
    ::_exit(hits.count("locked") == 1 && hits.count("secret.txt") == 0 && hits.count("Notes.txt") == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Restored before the assertions, since a failing ASSERT returns early and would leave a folder
  // that cannot be cleared away.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orbitane
