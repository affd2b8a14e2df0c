// Unpacking zip entries into a folder: whatever stands in the folder (links to files or folders
// outside it), nothing is written outside; and the budget of bytes and entries holds.
#include "core/zip_extract.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/archives.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::zip {
namespace {
namespace fs = std::filesystem;

using test::read_file;

// The parent folders come first because ofstream does not create them.
void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Opens the archive from memory and the target folder, then lets extract_entries ask the lambda
// where each entry goes: under its own name as safe_relative_path gives it, as a folder or a file
// by is_dir, with mode 0644. A folder that can't be opened comes back as the same kind of error as
// a failed extraction, so callers look at one result.
Extracted<> unpack_all(const std::string& zip_bytes, const fs::path& dest, ExtractLimits limits = {}) {
  auto archive = Archive::open_bytes(zip_bytes);
  EXPECT_TRUE(archive);
  ExtractBudget budget(limits);
  auto into = Extraction::open(dest, budget, true);
  if (!into) return std::unexpected(into.error());
  return extract_entries(*archive, *into, [](const Entry& e) -> std::optional<Placement> {
    return Placement{safe_relative_path(e.name), e.is_dir, 0644};
  });
}

TEST(ZipExtract, NoLinkInTheFolderIsFollowed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest, const fs::path& outside)> prepare;
    std::vector<test::ArchiveEntry> entries;
    // Where extraction must stop. A link at the last part of a file's path fails when the file is
    // created; a link in the place of a folder fails earlier, at make_dir, before the file's turn
    // comes.
    ExtractStep step;
  };
  const std::vector<Case> cases = {
      {"a link where a file goes",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "victim.txt", d / "python.exe"); },
       {{"python.exe", "payload"}},
       ExtractStep::create_file},
      {"a link where a folder goes",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "Lib"); },
       {{"Lib/victim.txt", "payload"}},
       ExtractStep::make_dir},
      {"a link deeper down",
       [](const fs::path& d, const fs::path& o) {
         fs::create_directories(d / "a");
         fs::create_directory_symlink(o, d / "a" / "b");
       },
       {{"a/b/c/victim.txt", "payload"}},
       ExtractStep::make_dir},
      {"a link where a folder entry goes",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "Lib"); },
       {{"Lib/", ""}, {"Lib/sub/", ""}},
       ExtractStep::make_dir},
      // A link entry is written as the file it is stored as, never made a link, so the entry after
      // it cannot pass through it.
      {"a link entry, then a file below it",
       [](const fs::path&, const fs::path&) {},
       {{"escape", "../outside", 0120777}, {"escape/victim.txt", "payload"}},
       ExtractStep::make_dir},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    // The two folders are siblings, so the stored target ../outside, read from inside engine,
    // would lead to the victim's folder if the entry became a real link.
    const fs::path dest = tmp / "engine", outside = tmp / "outside";
    fs::create_directories(dest);
    spit(outside / "victim.txt", "untouched");
    c.prepare(dest, outside);
    auto r = unpack_all(test::make_zip(c.entries), dest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().step, c.step) << c.what;
    EXPECT_NE(r.error().code, 0) << c.what;
    EXPECT_EQ(read_file(outside / "victim.txt"), "untouched") << c.what;
    // The victim's unchanged text shows that nothing was overwritten; the count of one shows that
    // nothing was added beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.what;
  }
  // The folder itself may be reached through a link.
  test::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "via");
  // The mode 0120777 is the symbolic link type 0120000 with permissions 0777. The entry still
  // comes out as a regular file whose content is the stored target, ../x.
  ASSERT_TRUE(unpack_all(test::make_zip({{"a/b.txt", "b"}, {"escape", "../x", 0120777}}), tmp / "via"));
  EXPECT_EQ(read_file(tmp / "real" / "a" / "b.txt"), "b");
  EXPECT_EQ(read_file(tmp / "real" / "escape"), "../x");
  EXPECT_FALSE(fs::is_symlink(tmp / "real" / "escape"));
}

TEST(ZipExtract, TheBudgetCountsBytesAndEntries) {
  test::TempDir tmp;
  const std::string zip = test::make_zip({{"a/", ""}, {"a/one", std::string(600, '1')}, {"a/two", std::string(600, '2')}});
  // One folder and two files of 600 bytes make 3 entries and 1200 bytes, which fit exactly, so
  // both limits are inclusive. With 1199 bytes the first file leaves 599, too few for the second;
  // with 2 entries the folder and a/one use them up. Either way a/two is the entry refused.
  struct Case {
    ExtractLimits limits;
    const char* error;  // none: it fits
  } cases[] = {
      {{.max_bytes = 1200, .max_entries = 3}, nullptr},
      {{.max_bytes = 1199, .max_entries = 3}, "the archive unpacks to more than 1199 bytes"},
      {{.max_bytes = 1200, .max_entries = 2}, "the archive holds more than 2 entries"},
  };
  for (const auto& c : cases) {
    const fs::path dest = tmp / std::to_string(c.limits.max_bytes + c.limits.max_entries);
    fs::create_directories(dest);
    auto r = unpack_all(zip, dest, c.limits);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().cause;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, ExtractStep::budget);
    EXPECT_EQ(r.error().cause, c.error);
    EXPECT_EQ(r.error().path, dest / "a" / "two");
    EXPECT_FALSE(fs::exists(dest / "a" / "two")) << "refused before it is written";
  }
}

}  // namespace
}  // namespace orbitane::zip

namespace orbitane::zip {
namespace {

TEST(ZipExtract, KeepingWhatExistsTakesTheNextFreeNameAndMarksLinks) {
  test::TempDir dir;
  const auto dest = dir / "dest";
  std::filesystem::create_directories(dest);
  spit(dest / "a.txt", "mine");
  spit(dest / "a-2.txt", "also mine");
  // The fourth field gives the second entry a link target, which is what is_link reports. Only
  // entry 0 is written below, so the mark is read from the archive alone.
  const std::string bytes = test::make_zip({{"a.txt", "new"}, {"ln", "", std::nullopt, "/etc"}});
  auto archive = Archive::open_bytes(bytes);  // the bytes outlive it
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->entry(0)->is_link);
  EXPECT_TRUE(archive->entry(1)->is_link);
  ExtractBudget budget;
  auto into = Extraction::open(dest, budget);
  ASSERT_TRUE(into);
  // Called with the wanted name and a number when the name is taken, until a free one turns up.
  // For a.txt it keeps the first letter: 2 gives a-2.txt, which exists, and 3 gives a-3.txt, which
  // is free. Numbering starts at 2, since a-1.txt is free too and would otherwise have been
  // chosen.
  into->keep_existing([](std::string_view name, unsigned n) {
    return std::string(name.substr(0, 1)) + "-" + std::to_string(n) + ".txt";
  });
  ASSERT_TRUE(into->write_entry(*archive, 0, "a.txt", 0644));
  EXPECT_EQ(read_file(dest / "a.txt"), "mine");
  EXPECT_EQ(read_file(dest / "a-2.txt"), "also mine");
  EXPECT_EQ(read_file(dest / "a-3.txt"), "new");
}

}  // namespace
}  // namespace orbitane::zip
