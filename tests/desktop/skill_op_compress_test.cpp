// compress: a folder packed under its own name beside itself or where asked, in the format of
// the output's extension; an existing archive is never added to or replaced unless asked.
#include <gtest/gtest.h>

#include <map>

#include "core/zip_archive.hpp"
#include "skill_op_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test_ops::read_file;
using test_ops::write_file;

// Each test builds a small tree in a temporary home, runs the op on it and checks both the JSON
// answer and what lies on disk afterwards. The zip tests read the result back here, into a map
// from entry name to content, so assertions can look an entry up by its path: a link shows as "->
// " and its target, a directory as an empty string. A zip that does not open fails the test and
// gives an empty map, and later lookups then compare against empty strings.
std::map<std::string, std::string> zip_contents(const fs::path& file) {
  std::map<std::string, std::string> out;
  auto z = zip::Archive::open_file(file);
  EXPECT_TRUE(z) << (z ? "" : z.error().text);
  if (!z) return out;
  for (std::uint64_t i = 0; i < z->size(); ++i) {
    auto e = z->entry(i);
    // A zip keeps a symlink's target as the entry's data, so the same read serves links and files.
    // Each read is given a limit of 1 MiB, far above the few bytes the fixture writes.
    out[e->name] = e->is_link ? "-> " + *z->read(i, 1 << 20) : e->is_dir ? "" : *z->read(i, 1 << 20);
  }
  return out;
}

class Compress : public ::testing::Test {
 protected:
  test::TempDir home;
  SkillOpEnv env = test_ops::env_in(home.path());
  void SetUp() override {
    write_file(home / "proj/a.txt", "aaa");
    write_file(home / "proj/报告/b.md", "b");
    // The target lies outside the packed tree, so following the link would show up as foreign
    // content under proj/ln.
    fs::create_symlink("/etc/passwd", home / "proj/ln");
  }
};

TEST_F(Compress, AFolderGoesUnderItsOwnNameWithLinksAsLinks) {
  auto r = test_ops::run(env, "compress", {{"sourcePath", (home / "proj").string()}});
  ASSERT_EQ(r["status"], "success") << r.dump();
  const fs::path zip = home / "proj.zip";
  EXPECT_EQ(r["outputPath"], zip.string());
  EXPECT_EQ(r["sizeBytes"], fs::file_size(zip));
  EXPECT_EQ(r["message"], "压缩完成: " + zip.string());
  auto got = zip_contents(zip);
  EXPECT_EQ(got["proj/a.txt"], "aaa");
  EXPECT_EQ(got["proj/报告/b.md"], "b");
  EXPECT_EQ(got["proj/ln"], "-> /etc/passwd");
  for (const auto& e : fs::directory_iterator(home.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".proj.zip.")) << "the hidden file was left";
  }

  // For a single file the extension is replaced, not extended: proj/a.txt gives proj/a.zip, beside
  // the source.
  auto file = test_ops::run(env, "compress", {{"sourcePath", (home / "proj/a.txt").string()}});
  EXPECT_EQ(file["outputPath"], (home / "proj/a.zip").string());
  auto missing = test_ops::run(env, "compress", {{"sourcePath", (home / "nope").string()}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["message"], "Source not found: " + (home / "nope").string());
}

TEST_F(Compress, AnExistingArchiveIsKeptUnlessOverwriteIsAsked) {
  write_file(home / "proj.zip", "an archive of the user's");
  auto r = test_ops::run(env, "compress", {{"sourcePath", (home / "proj").string()}});
  // With no outputPath the op moves on to a numbered name, the number going before the extension.
  EXPECT_EQ(r["outputPath"], (home / "proj (2).zip").string());
  EXPECT_EQ(read_file(home / "proj.zip"), "an archive of the user's");
  auto replaced = test_ops::run(env, "compress", {{"sourcePath", (home / "proj").string()},
                                                  {"outputPath", (home / "proj.zip").string()},
                                                  {"overwrite", true}});
  EXPECT_EQ(replaced["outputPath"], (home / "proj.zip").string());
  EXPECT_EQ(zip_contents(home / "proj.zip")["proj/a.txt"], "aaa");
}

TEST_F(Compress, TheFormatFollowsTheExtensionAndAnArchiveInsideTheSourceLeavesItselfOut) {
  auto tgz = test_ops::run(env, "compress", {{"sourcePath", (home / "proj").string()},
                                             {"outputPath", (home / "proj/self.tar.gz").string()}});
  ASSERT_EQ(tgz["status"], "success") << tgz.dump();
  auto listed = test_ops::run(env, "list_archive", {{"archivePath", (home / "proj/self.tar.gz").string()}});
  EXPECT_EQ(listed["archiveType"], "tar.gz");
  for (const auto& e : listed["entries"]) {
    // The output sits in the folder being packed, so without an exclusion the walk could meet the
    // half-written archive. Searching for "self.tar" also catches a temporary name built from it.
    EXPECT_EQ(e["name"].get<std::string>().find("self.tar"), std::string::npos) << e.dump();
  }
  // Called directly because test_ops::run counts a failed Result as a test failure, and here the
  // failure is what is expected.
  auto odd = desktop_skill_op(env, "compress", {{"sourcePath", (home / "proj").string()},
                                                {"outputPath", (home / "proj.unknown").string()}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "unsupported archive type: proj.unknown");
}

}  // namespace
}  // namespace orbitane::desktop
