// The op table of desktop_skill_op: how a call's arguments are checked before an op runs, and the
// shared texts (sizes, names that take a taken name's place).
#include "desktop/skill_ops.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "skill_op_fixture.hpp"

namespace orbitane::desktop {
namespace {

// desktop_skill_op looks up an op's row, checks the arguments against it, and only then lets the
// op act; these tests follow that path from the outside. Bad calls must come back as errors with a
// helpful text, and a call that is late or cancelled must leave the disk as it was. The last test
// covers the text helpers for sizes, times and free names, which need no environment.
TEST(SkillOps, ArgumentsAreCheckedAgainstTheOpsRowBeforeItRuns) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  struct Case {
    std::string op;
    Json args;
    std::string error;  // a part of the refusal
  };
  // The rows cover an unknown op, a missing or empty value, a relative path, a NUL inside a path,
  // wrong JSON types, a misspelt name and arguments that are no object. An empty text or list
  // counts as missing, and a bad item inside a list refuses the whole call.
  const Case cases[] = {
      {"no_such_op", Json::object(), "unknown desktop skill op \"no_such_op\""},
      {"list_tree", Json::object(), "list_tree: missing required argument path"},
      {"list_tree", {{"path", ""}}, "missing required argument path"},
      {"list_tree", {{"path", "docs"}}, "path must be an absolute path, not \"docs\""},
      {"list_tree", {{"path", "./docs"}}, "must be an absolute path"},
      {"list_tree", {{"path", std::string("/tmp/a\0/b", 8)}}, "NUL"},
      {"list_tree", {{"path", 5}}, "invalid type: integer `5`, expected a string"},
      {"list_tree", {{"path", "/tmp"}, {"maxdepth", 2}}, "unknown argument \"maxdepth\""},
      {"list_tree", {{"path", "/tmp"}, {"maxDepth", -1}}, "expected a non-negative integer"},
      {"list_tree", {{"path", "/tmp"}, {"hidden", "yes"}}, "expected a boolean"},
      {"copy_paths", {{"sources", {"/tmp/a", "rel"}}, {"destination", "/tmp/b"}}, "sources must be an absolute path"},
      {"copy_paths", {{"sources", Json::array()}, {"destination", "/tmp/b"}}, "missing required argument sources"},
      {"kill_by_name", {{"names", {{{"a", 1}}}}}, "expected a string"},
      {"env_info", Json::array(), "args must be an object"},
  };
  for (const auto& c : cases) {
    auto r = desktop_skill_op(env, c.op, c.args);
    ASSERT_FALSE(r) << c.op << " " << c.args.dump();
    // Just a part of the text is compared, so the wording around it can change without touching
    // the table.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // "~" is the home folder; one text stands for a list of one.
  std::filesystem::create_directories(home / "docs");
  auto listed = test_ops::run(env, "list_tree", {{"path", "~/docs"}});
  EXPECT_EQ(listed["directory"], (home / "docs").string());
  // The row is found by name through the projection, so check can be called without running
  // copy_paths; the assertion guards the dereference that follows.
  auto copy = std::ranges::find(skill_ops(), std::string_view("copy_paths"), &SkillOpSpec::name);
  ASSERT_NE(copy, skill_ops().end());
  auto checked = OpArgs::check("copy_paths", copy->args, {{"sources", "~"}, {"destination", "/x"}}, env.places);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->paths("sources"), std::vector<std::filesystem::path>{home.path()});
}

TEST(SkillOps, APassedDeadlineStopsTheOpBeforeItActs) {
  test::TempDir home;
  auto env = test_ops::env_in(home.path());
  env.deadline_ms = 5;
  // Already a millisecond past when the call starts. deadline_ms plays no part in the timing here:
  // it is the figure quoted in the error.
  env.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  test_ops::write_file(home / "a.txt", "x");
  auto r = desktop_skill_op(env, "copy_paths", {{"sources", {(home / "a.txt").string()}}, {"destination", (home / "b.txt").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), deadline_text(5));
  EXPECT_FALSE(std::filesystem::exists(home / "b.txt"));
  CancelToken stop;
  stop.cancel();
  // With no deadline in the way, the cancelled token is the one thing left that can stop the op.
  env.deadline = std::chrono::steady_clock::time_point::max();
  env.cancel = &stop;
  EXPECT_FALSE(desktop_skill_op(env, "env_info", Json()));
}

TEST(SkillOps, SizesAndFreeNamesReadAsTheSkillsShowThem) {
  EXPECT_EQ(readable_size(512), "512 B");
  EXPECT_EQ(readable_size(1536), "1.50 KB");
  EXPECT_EQ(readable_size(3ull << 20), "3.00 MB");
  EXPECT_EQ(readable_size(1536ull << 20), "1.50 GB");
  // By default GB is the largest unit, so 2^41 bytes read as 2048.00 GB; the second argument
  // brings in TB, but also leaves 1536 in plain bytes.
  EXPECT_EQ(readable_size(2ull << 40), "2048.00 GB");
  EXPECT_EQ(readable_size(2ull << 40, true), "2.00 TB");
  EXPECT_EQ(readable_size(1536, true), "1536 B");
  LocalTimes times;
  // One LocalTimes object serves all of these, so anything it remembers from one time must not
  // spoil the next. The values jump forwards and backwards, include two adjacent seconds, and end
  // before the epoch.
  for (std::int64_t t : {0LL, 1'700'000'000LL, 1'711'846'799LL, 1'711'846'800LL, 951'782'400LL, -86'401LL}) {
    EXPECT_EQ(times.text(t), local_time_text(t)) << t;
  }
  EXPECT_EQ(suffixed_name("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(suffixed_name("photos", 3), "photos (3)");
  // The leading dot marks a hidden name, not an extension, so the number goes at the end.
  EXPECT_EQ(suffixed_name(".env", 2), ".env (2)");
  // .tar.gz is kept together as one extension, while in a.b.c just the last part counts as one.
  EXPECT_EQ(suffixed_name("backup.tar.gz", 2), "backup (2).tar.gz");
  EXPECT_EQ(suffixed_name("a.b.c", 2), "a.b (2).c");
}

}  // namespace
}  // namespace orbitane::desktop
