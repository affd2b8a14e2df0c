// list_archive on archives made by the test: zip, tar.gz, 7z, a lone .gz, the 7-Zip fallback,
// and a million entries listed within the same memory.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "skill_op_fixture.hpp"
#include "support/archives.hpp"
#include "support/memory.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test::ArchiveEntry;

// Covers the op's answer for one archive at a time: its type, the entry list, and totals that
// count files but not folders. Formats libarchive reads are tested with real archives, and an
// unknown one with shell scripts that print what 7z or lsar would. The search path points at an
// otherwise empty bin folder, so the order in which scripts are added and removed decides which
// lister answers. The last test measures the process's memory around a very long listing.
class ListArchive : public test_ops::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    fs::create_directories(home / "bin");
    env.places.search_path = (home / "bin").string();  // no 7-Zip unless a test puts one there
  }
  OrderedJson list(const fs::path& p) { return test_ops::run(env, "list_archive", {{"archivePath", p.string()}}); }
};

TEST_F(ListArchive, EachFormatAnswersItsTypeEntriesAndFileTotals) {
  const std::vector<ArchiveEntry> entries = {{"docs/", ""}, {"docs/a.txt", std::string(1536, 'a')}, {"b.txt", "bb"}};
  struct Case {
    std::string file;
    std::string bytes;
    std::string type;
  };
  const Case cases[] = {
      {"x.zip", test::make_zip(entries), "zip"},
      {"x.tar.gz", test::make_archive("x.tar.gz", entries), "tar.gz"},
      {"x.tar.xz", test::make_archive("x.tar.xz", entries), "tar.xz"},
      {"x.7z", test::make_7z(entries), "7z"},
  };
  for (const auto& c : cases) {
    test_ops::write_file(home / c.file, c.bytes);
    auto r = list(home / c.file);
    EXPECT_EQ(r["status"], "success") << c.file;
    EXPECT_EQ(r["archiveType"], c.type) << c.file;
    EXPECT_EQ(r["totalEntries"], 3) << c.file;
    EXPECT_EQ(r["fileCount"], 2) << c.file;
    // 1538 / 1024 is 1.502, shown with two decimals.
    EXPECT_EQ(r["totalSize"], "1.50 KB") << c.file;  // files only: 1536 + 2 bytes
    EXPECT_FALSE(r["truncated"].get<bool>());
    std::set<std::string> names;
    // "docs/a.txt" is exactly ten characters, so the cut leaves it whole and shortens only longer
    // names.
    for (const auto& e : r["entries"]) names.insert(e["name"].get<std::string>().substr(0, 10));
    EXPECT_TRUE(names.contains("docs/a.txt")) << c.file << " " << r.dump();
  }
  // The message for a zip names the format, while the one for a 7z speaks of an archive in
  // general.
  EXPECT_EQ(list(home / "x.zip")["message"], "ZIP 包含 2 个文件，总大小 1.50 KB");
  EXPECT_EQ(list(home / "x.7z")["message"], "压缩包包含 2 个文件，总大小 1.50 KB");

  // A lone compressed file is one entry named after it.
  {
    // The raw format writes the data alone, without a header for the entry, so the pathname "data"
    // set below is not stored. The expected "notes.txt" can then come only from the archive's file
    // name less its .gz.
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, (home / "notes.txt.gz").c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a, e);
    archive_write_data(a, "hello", 5);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  auto gz = list(home / "notes.txt.gz");
  EXPECT_EQ(gz["archiveType"], "gz") << gz.dump();
  EXPECT_EQ(gz["entries"][0]["name"], "notes.txt");

  auto missing = list(home / "none.zip");
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["message"], "Archive not found: " + (home / "none.zip").string());
}

TEST_F(ListArchive, WhatLibarchiveCannotReadGoesTo7ZipFromThePathOrNamesIt) {
  test_ops::write_file(home / "odd.arj", "not an archive libarchive knows");
  auto none = list(home / "odd.arj");
  // A missing lister is reported as status "error" inside an answer, so list, which goes through
  // run, does not fail the test.
  EXPECT_EQ(none["status"], "error");
  EXPECT_EQ(none["message"], "需要 7-Zip 来查看此格式的压缩包内容。请安装 7-Zip (sudo apt install 7zip)");

  // A stand-in 7z that prints a technical listing of two entries.
  test_ops::write_file(home / "bin/7z",
                       "#!/bin/sh\n[ \"$1\" = l ] || exit 2\n"
                       "printf 'Path = dir\\nFolder = +\\nSize = 0\\nAttributes = D drwxr-xr-x\\n\\n"
                       "Path = dir/f.bin\\nFolder = -\\nSize = 2048\\nAttributes = A -rw-r--r--\\n\\n'\n");
  ::chmod((home / "bin/7z").c_str(), 0755);
  auto r = list(home / "odd.arj");
  EXPECT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(r["archiveType"], "7zip");
  EXPECT_EQ(r["totalEntries"], 2);
  // The folder counts towards totalEntries but not fileCount, and the total is the file's 2048
  // bytes alone.
  EXPECT_EQ(r["fileCount"], 1);
  EXPECT_EQ(r["totalSize"], "2.00 KB");
  EXPECT_TRUE(r["entries"][0]["isDirectory"].get<bool>());

  // Without 7-Zip, unar's lister.
  fs::remove(home / "bin/7z");
  test_ops::write_file(home / "bin/lsar",
                       "#!/bin/sh\n[ \"$1\" = -j ] || exit 2\n"
                       "echo '{\"lsarContents\": [{\"XADFileName\": \"x.bin\", \"XADFileSize\": 3072}, "
                       "{\"XADFileName\": \"sub\", \"XADIsDirectory\": 1}]}'\n");
  // This script does nothing and prints nothing; the entries come from lsar, called with -j for
  // JSON.
  test_ops::write_file(home / "bin/unar", "#!/bin/sh\nexit 0\n");
  ::chmod((home / "bin/lsar").c_str(), 0755);
  ::chmod((home / "bin/unar").c_str(), 0755);
  auto u = list(home / "odd.arj");
  EXPECT_EQ(u["archiveType"], "unar") << u.dump();
  EXPECT_EQ(u["totalEntries"], 2);
  // 3072 bytes from x.bin; "sub" states no size and adds none.
  EXPECT_EQ(u["totalSize"], "3.00 KB");
}

TEST_F(ListArchive, TwoHundredEntriesAreShownOfAnyNumberAndAMillionFitInTheSameMemory) {
  // A million empty files (cpio with gzip, written straight to disk).
  const fs::path big = home / "million.cpio.gz";
  {
    archive* a = archive_write_new();
    archive_write_set_format_cpio_newc(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_options(a, "gzip:compression-level=1");
    ASSERT_EQ(archive_write_open_filename(a, big.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    // One entry object is cleared and reused a million times, and the archive goes straight to
    // disk, so building it leaves little memory behind to blur the measurement.
    for (int i = 0; i < 1'000'000; ++i) {
      archive_entry_clear(e);
      archive_entry_set_pathname(e, ("f" + std::to_string(i)).c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, 0);
      archive_write_header(a, e);
    }
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
  }
  // Taken after the archive is built and closed, so the difference covers the listing and its
  // answer only.
  const std::size_t before = test::resident_bytes();
  auto r = list(big);
  const std::size_t after = test::resident_bytes();
  EXPECT_EQ(r["totalEntries"], 1'000'000);
  EXPECT_EQ(r["fileCount"], 1'000'000);
  // The totals run over the whole archive while the list stops at 200, and truncated tells the
  // caller that the two differ.
  EXPECT_EQ(r["entries"].size(), 200u);
  EXPECT_TRUE(r["truncated"].get<bool>());
#if !defined(__SANITIZE_ADDRESS__)
  // 64 MiB over a million entries is about 67 bytes each, so keeping even a small record with a
  // name for every entry would go past it. AddressSanitizer builds skip the check, since its own
  // bookkeeping inflates resident memory.
  EXPECT_LT(after, before + (64u << 20)) << "listing kept what it read";
#else
  (void)before;
  (void)after;
#endif
}

}  // namespace
}  // namespace orbitane::desktop
