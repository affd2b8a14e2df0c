// decompress: unpacking zip, tar and 7z archives beside themselves or into a folder; entries that
// would land outside, links and archives over the budget are refused before anything is written;
// nothing that exists is replaced; a link in the folder is never followed.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/unique_fd.hpp"
#include "platform/linux/process.hpp"
#include "platform/platform.hpp"
#include "skill_op_fixture.hpp"
#include "support/archives.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test::ArchiveEntry;
using test_ops::read_file;
using test_ops::write_file;

class Decompress : public test_ops::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    fs::create_directories(home / "bin");
    env.places.search_path = (home / "bin").string();
  }
  // Without a destination the outputDir argument is left out altogether, which leaves the choice
  // of folder to the op.
  Result<OrderedJson> unpack(const fs::path& archive, std::optional<fs::path> to = std::nullopt) {
    Json args = {{"archivePath", archive.string()}};
    if (to) args["outputDir"] = to->string();
    return desktop_skill_op(env, "decompress", args);
  }
  // Counts files and folders at every depth. The iterator throws when dir does not exist, so
  // expecting 0 also requires that the op made the output folder before it refused.
  std::size_t count_below(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
    return n;
  }
};

TEST_F(Decompress, UnpacksBesideTheArchiveOrIntoTheFolderAskedWithModesAndCounts) {
  const std::vector<ArchiveEntry> entries = {
      {"pkg/", ""}, {"pkg/run.sh", "#!/bin/sh\n", 0755}, {"pkg/报告.txt", "内容"}, {"top.txt", "t"}};
  for (std::string file : {"bundle.zip", "bundle.tar.gz", "bundle.tgz", "bundle.7z"}) {
    // The .tgz case passes "x.tar.gz" to make_archive while the file on disk keeps its short
    // extension, so the op meets a gzipped tar under that name.
    write_file(home / file, file.ends_with(".zip") ? test::make_zip(entries) : test::make_archive(file == "bundle.tgz" ? "x.tar.gz" : file, entries));
    auto r = unpack(home / file);
    ASSERT_TRUE(r) << file << ": " << r.error();
    // The double extension goes as a whole: bundle.tar.gz unpacks into "bundle", not "bundle.tar".
    const fs::path out = home / "bundle";
    EXPECT_EQ((*r)["outputDir"], out.string());
    EXPECT_EQ((*r)["fileCount"], 3) << file;
    // Only "pkg/" is a folder; the other three entries are files, two of them inside it.
    EXPECT_EQ((*r)["folderCount"], 1) << file;
    EXPECT_EQ((*r)["message"], "解压完成: 3 个文件, 1 个文件夹 -> " + out.string());
    EXPECT_EQ(read_file(out / "pkg/报告.txt"), "内容") << file;
    EXPECT_EQ(fs::status(out / "pkg/run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << file;
    // Every round unpacks to the same path. Left in place, the earlier files would push the next
    // round's onto numbered names and the reads above would see old content.
    fs::remove_all(out);
  }
  auto r = unpack(home / "bundle.zip", home / "elsewhere/deeper");
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(home / "elsewhere/deeper/top.txt"), "t");
  // An archive that is not there comes back as a successful Result carrying a message, unlike the
  // refusals in the tests below, which are errors.
  auto missing = unpack(home / "none.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["message"], "Archive not found: " + (home / "none.zip").string());
}

TEST_F(Decompress, EntriesThatWouldLandOutsideAndLinksRefuseTheWholeArchive) {
  struct Case {
    std::string file;
    std::vector<ArchiveEntry> entries;
    std::string why;
  };
  // Placed first in every archive, so an op that checked each entry only as it wrote it would
  // already have put fine.txt on disk when it met the bad one, and count_below would show it.
  const ArchiveEntry fine{"fine.txt", "ok"};
  // The climbing cases differ in how they hide it: "a/../../evil.txt" goes down one level and up
  // two, ending one above the output folder, and "..\evil.txt" climbs only if a backslash counts
  // as a separator.
  const Case cases[] = {
      {"up.zip", {fine, {"../evil.txt", "x"}}, "climbs out"},
      {"deep.zip", {fine, {"a/../../evil.txt", "x"}}, "climbs out"},
      {"back.zip", {fine, {"..\\evil.txt", "x"}}, "climbs out"},
      {"abs.zip", {fine, {"/tmp/evil.txt", "x"}}, "absolute"},
      {"drive.zip", {fine, {"C:/evil.txt", "x"}}, "drive"},
      {"link.zip", {fine, {"ln", "", std::nullopt, "/etc"}}, "link \"ln\""},
      {"up.tar.gz", {fine, {"../evil.txt", "x"}}, "climbs out"},
      {"link.tar", {fine, {"ln", "", std::nullopt, "/etc/passwd"}}, "link \"ln\""},
      {"abs.7z", {fine, {"/tmp/evil.txt", "x"}}, "absolute"},
  };
  for (const auto& c : cases) {
    write_file(home / "in" / c.file, c.file.ends_with(".zip") ? test::make_zip(c.entries) : test::make_archive(c.file, c.entries));
    const fs::path out = home / ("out-" + c.file);
    auto r = unpack(home / "in" / c.file, out);
    ASSERT_FALSE(r) << c.file;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.file << ": " << r.error();
    EXPECT_EQ(count_below(out), 0u) << c.file << ": something was written before the refusal";
  }
  // Each output folder is a direct child of home, so one step up from any of them would land
  // exactly here.
  EXPECT_FALSE(fs::exists(home / "evil.txt"));
}

TEST_F(Decompress, MoreEntriesOrBytesThanTheBudgetRefuseTheArchiveBeforeAnythingIsWritten) {
  // The two limits are tried apart: four empty entries break the count of 3 with no bytes at all,
  // and one entry of 2 MiB breaks the 1048576 bytes.
  env.unpack_limits = {.max_bytes = 1 << 20, .max_entries = 3};
  write_file(home / "many.zip", test::make_zip({{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}));
  auto many = unpack(home / "many.zip", home / "o1");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "the archive holds more than 3 entries");
  // A small archive of a large, compressible file.
  write_file(home / "bomb.tar.gz", test::make_archive("bomb.tar.gz", {{"zeros", std::string(2 << 20, '\0')}}));
  // Shows that the packed size is far below the byte limit, so the refusal has to come from the
  // unpacked size.
  EXPECT_LT(fs::file_size(home / "bomb.tar.gz"), 100'000u);
  auto bomb = unpack(home / "bomb.tar.gz", home / "o2");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "the archive unpacks to more than 1048576 bytes");
  EXPECT_EQ(count_below(home / "o1") + count_below(home / "o2"), 0u);
}

// A lone gzip file (no archive inside, no size stated).
std::string gzipped(const std::string& bytes) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst case for this stream, so a single deflate call with Z_FINISH can
  // reach Z_STREAM_END; the buffer is cut to total_out afterwards.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A disk of 10 GiB (reserve: 1 GiB) with `headroom` bytes above the reserve before the unpacking,
// less whatever is written below `out` since.
std::function<std::optional<DiskSpace>(const fs::path&)> disk_with(std::uint64_t headroom, const fs::path& out) {
  // Captures by value, since the function outlives this call. It ignores the path it is asked
  // about and walks out afresh each time, so the free space shrinks as the op writes; out must
  // exist by then or the iterator throws.
  return [=](const fs::path&) -> std::optional<DiskSpace> {
    std::uint64_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) written += e.file_size();
    }
    const std::uint64_t free = (1ull << 30) + headroom;
    // Capping at free keeps the unsigned subtraction from wrapping round to a huge amount of
    // space.
    return DiskSpace{.total = 10ull << 30, .available = free - std::min(free, written)};
  };
}

TEST_F(Decompress, StopsBeforeTheDiskWouldKeepLessThanItsReserveAndRemovesWhatItWrote) {
  // Compressible, and not all zeros (which read as an empty tar).
  std::string zeros;
  while (zeros.size() < (8u << 20)) zeros += "0123456789abcdef";
  struct Case {
    std::string file, bytes;
  };
  const Case cases[] = {
      // Sizes stated: refused before anything is written.
      {"stated.zip", test::make_zip({{"small.txt", "s"}, {"zeros", zeros}})},
      {"stated.tar.gz", test::make_archive("stated.tar.gz", {{"small.txt", "s"}, {"zeros", zeros}})},
      // A lone compressed file states no size: stopped as it writes.
      {"zeros.gz", gzipped(zeros)},
  };
  // With 2 MiB of headroom and 8 MiB to write, every case must stop. mine.txt is there beforehand,
  // so a cleanup that emptied the whole folder would fail as surely as one that left its own
  // files.
  for (const auto& c : cases) {
    write_file(home / "in" / c.file, c.bytes);
    const fs::path out = home / ("out-" + c.file);
    write_file(out / "mine.txt", "kept");
    env.disk_space = disk_with(2 << 20, out);
    auto r = unpack(home / "in" / c.file, out);
    ASSERT_FALSE(r) << c.file << ": " << r->dump();
    // 1073741824 is 1 GiB. On this 10 GiB disk 5% would be only 512 MiB, so the fixed minimum is
    // the one that applies.
    EXPECT_EQ(r.error(), "the unpacking stopped before the disk of " + out.string() +
                             " would have less than 1073741824 bytes free; what it had written was removed")
        << c.file;
    EXPECT_EQ(count_below(out), 1u) << c.file << ": what it wrote was left";
    EXPECT_EQ(read_file(out / "mine.txt"), "kept");
  }
  // The share of a large disk counts when it is more than 1 GiB: 5% of 100 GiB.
  env.disk_space = [](const fs::path&) { return DiskSpace{.total = 100ull << 30, .available = 4ull << 30}; };
  write_file(home / "tiny.zip", test::make_zip({{"a.txt", "a"}}));
  auto share = unpack(home / "tiny.zip", home / "o-share");
  ASSERT_FALSE(share);
  // 5% of 100 GiB is 5 GiB, or 5368709120 bytes. With 4 GiB available even a one-byte file is
  // refused, and with 6 GiB below it goes through.
  EXPECT_NE(share.error().find("less than 5368709120 bytes free"), std::string::npos) << share.error();
  env.disk_space = [](const fs::path&) { return DiskSpace{.total = 100ull << 30, .available = 6ull << 30}; };
  auto fits = unpack(home / "tiny.zip", home / "o-fits");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(read_file(home / "o-fits/a.txt"), "a");
  EXPECT_EQ(count_below(home / "o-fits"), 1u);
}

TEST_F(Decompress, NothingInTheFolderIsReplacedAndALinkInItIsNotFollowed) {
  const std::vector<ArchiveEntry> entries = {{"a.txt", "new"}, {"sub/b.txt", "b"}};
  for (std::string file : {"n.zip", "n.tar.gz"}) {
    const fs::path out = home / ("out-" + file);
    write_file(out / "a.txt", "mine");
    write_file(home / file, file.ends_with(".zip") ? test::make_zip(entries) : test::make_archive(file, entries));
    auto r = unpack(home / file, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out / "a.txt"), "mine");
    // The clash is settled for each file: the new one takes a number before its extension and the
    // user's keeps both name and content.
    EXPECT_EQ(read_file(out / "a (2).txt"), "new");

    // The folder's "sub" swapped for a link to somewhere else.
    const fs::path again = home / ("again-" + file);
    fs::create_directories(again);
    fs::create_directories(home / ("outside-" + file));
    // The archive holds sub/b.txt, so a plain open of that path would pass through the link and
    // create b.txt in the outside folder.
    fs::create_directory_symlink(home / ("outside-" + file), again / "sub");
    auto refused = unpack(home / file, again);
    EXPECT_FALSE(refused) << file;
    EXPECT_FALSE(fs::exists(home / ("outside-" + file) / "b.txt")) << file;
  }
}

TEST_F(Decompress, WhatLibarchiveCannotReadIsUnpackedBy7ZipOrUnarAfterTheirListingIsChecked) {
  write_file(home / "odd.arj", "opaque");
  auto none = unpack(home / "odd.arj", home / "o0");
  ASSERT_TRUE(none);
  // With nothing in bin there is no program to fall back on, and the answer is a successful Result
  // whose message names what to install.
  EXPECT_EQ((*none)["message"], "需要 7-Zip 来解压此格式。请安装 7-Zip (sudo apt install 7zip)。");

  // A stand-in 7z: prints the listing file named in it, and on "x" writes two files into its -o
  // folder.
  auto seven = [&](const fs::path& listing) {
    write_file(home / "bin/7z",
               "#!/bin/sh\n"
               "if [ \"$1\" = l ]; then cat '" + listing.string() + "'; exit 0; fi\n"
               "for a; do case \"$a\" in -o*) out=\"${a#-o}\";; esac; done\n"
               "mkdir -p \"$out/d\" && printf one > \"$out/one.txt\" && printf two > \"$out/d/two.txt\"\n");
    ::chmod((home / "bin/7z").c_str(), 0755);
  };
  // Blank lines separate the entries and "Folder = +" marks a directory, so this listing stands
  // for two files and one folder, matching what the script writes.
  write_file(home / "good.lst", "Path = one.txt\nSize = 3\n\nPath = d\nFolder = +\n\nPath = d/two.txt\nSize = 3\n");
  write_file(home / "bad.lst", "Path = one.txt\nSize = 3\n\nPath = ../../evil\nSize = 3\n");
  // The script would still write its two harmless files if asked to extract, so an empty o1 shows
  // that the listing alone stopped the op.
  seven(home / "bad.lst");
  auto bad = unpack(home / "odd.arj", home / "o1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("climbs out"), std::string::npos);
  EXPECT_EQ(count_below(home / "o1"), 0u);

  seven(home / "good.lst");
  // The script overwrites one.txt in whatever folder it is given. That "mine" survives shows the
  // program was pointed at a private folder, from which the op then moved the files under free
  // names.
  write_file(home / "o2/one.txt", "mine");
  auto r = unpack(home / "odd.arj", home / "o2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["fileCount"], 2);
  EXPECT_EQ(read_file(home / "o2/one.txt"), "mine");
  EXPECT_EQ(read_file(home / "o2/one (2).txt"), "one");
  EXPECT_EQ(read_file(home / "o2/d/two.txt"), "two");
  for (const auto& e : fs::directory_iterator(home / "o2")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".orbitane-unpack-")) << "the private folder was left";
  }

  // unar's listing is checked the same way: a link refuses the archive before unar runs.
  fs::remove(home / "bin/7z");
  write_file(home / "bin/lsar", "#!/bin/sh\necho '{\"lsarContents\": [{\"XADFileName\": \"a\"}, "
                                "{\"XADFileName\": \"l\", \"XADIsLink\": 1, \"XADLinkDestination\": \"/etc\"}]}'\n");
  write_file(home / "bin/unar", "#!/bin/sh\ntouch '" + (home / "unar-ran").string() + "'\n");
  ::chmod((home / "bin/lsar").c_str(), 0755);
  ::chmod((home / "bin/unar").c_str(), 0755);
  auto link = unpack(home / "odd.arj", home / "o3");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("link \"l\""), std::string::npos) << link.error();
  EXPECT_FALSE(fs::exists(home / "unar-ran"));
}

// An unpacking killed midway leaves its private folder behind; the next unpacking into that
// folder removes it, but never the folder of one still running.
TEST_F(Decompress, AKilledUnpackingsFolderGoesAtTheNextOne) {
  write_file(home / "a.zip", test::make_zip({{"one.txt", "1"}, {"two.txt", "2"}}));
  const fs::path out = home / "out";
  // Lists the private folders now in out by their name prefix; called again after each step
  // because the set changes.
  auto staging = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().starts_with(".orbitane-unpack-")) names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_TRUE(test::kill_when_ready([&](const std::function<void()>& ready) {
    // Stopped where the unpacking asks for room, its folder made.
    env.disk_space = [&](const fs::path&) -> std::optional<DiskSpace> {
      // Signals that the moment has come and then never returns, so the unpacking cannot finish or
      // clean up and must end by being killed.
      ready();
      for (;;) ::pause();
    };
    (void)unpack(home / "a.zip", out);
  }));
  ASSERT_EQ(staging().size(), 1u);

  fs::create_directory(out / ".orbitane-unpack-running");
  // The lock is what marks a folder as in use. flock belongs to the open file description, so
  // another open of the folder conflicts with it even within this process, and held must stay open
  // until the unpacking below is over.
  UniqueFd held(::open((out / ".orbitane-unpack-running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto r = unpack(home / "a.zip", out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["fileCount"], 2);
  EXPECT_EQ(read_file(out / "one.txt"), "1");
  // The killed run's folder and the new run's own are both gone; only the locked one remains.
  EXPECT_EQ(staging(), std::vector<std::string>{".orbitane-unpack-running"});
}

}  // namespace
}  // namespace orbitane::desktop
