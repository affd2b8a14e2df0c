// The archive programs themselves (Debian's 7zip and unar, installed by scripts/setup): each lists
// and unpacks an archive of every format it reads, made here by 7-Zip or, for rar, which no free
// program writes, byte by byte (stored entries); and a format libarchive cannot read (wim) goes
// through 7-Zip in the list and unpack ops; what 7-Zip cannot list goes to unar.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/archive_tools.hpp"
#include "skill_op_fixture.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test_ops::read_file;
using test_ops::write_file;

// A RAR 4 archive of stored entries: the marker, the main header, one file header (with the
// bytes) per entry, the end block. Header checksums are the low half of their CRC-32; names
// use "\" between folders, as RAR stores them.
std::string make_stored_rar(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto le = [](std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto block = [&](int type, unsigned flags, const std::string& body) {
    std::string rest;
    le(rest, static_cast<unsigned>(type), 1);
    le(rest, flags, 2);
    le(rest, 7 + body.size(), 2);
    rest += body;
    std::string out;
    le(out, crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())) & 0xffff, 2);
    return out + rest;
  };
  std::string out("Rar!\x1a\x07\x00", 7);
  out += block(0x73, 0, std::string(6, '\0'));
  for (const auto& [name, data] : entries) {
    const bool folder = name.ends_with('/');
    std::string stored = folder ? name.substr(0, name.size() - 1) : name;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    std::string body;
    le(body, data.size(), 4);  // packed
    le(body, data.size(), 4);  // unpacked
    le(body, 2, 1);            // made on Windows: attributes are DOS ones
    le(body, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
    le(body, 0x5d9c0000, 4);  // DOS time
    le(body, 20, 1);          // version needed
    le(body, 0x30, 1);        // stored
    le(body, stored.size(), 2);
    le(body, folder ? 0x10 : 0x20, 4);
    body += stored;
    out += block(0x74, 0x8000 | (folder ? 0xE0 : 0), body) + data;
  }
  return out + block(0x7b, 0x4000, "");
}

class ArchiveTools : public test_ops::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    for (const char* p : {"/usr/bin/7zz", "/usr/bin/unar", "/usr/bin/lsar"}) {
      ASSERT_TRUE(fs::exists(p)) << p << " is missing: run scripts/setup";
    }
    fs::create_directories(home / "seven");
    fs::create_symlink("/usr/bin/7zz", home / "seven/7zz");
    fs::create_directories(home / "unar");
    fs::create_symlink("/usr/bin/unar", home / "unar/unar");
    fs::create_symlink("/usr/bin/lsar", home / "unar/lsar");
    write_file(home / "src/one.txt", "one");
    write_file(home / "src/d/two é.txt", "two");
  }
  ArchiveTool tool(const char* folder) {
    env.places.search_path = (home / folder).string();
    auto t = find_archive_tool(env);
    EXPECT_TRUE(t) << folder;
    return t.value_or(ArchiveTool{});
  }
  // An archive of src/ in `format`, written by 7-Zip.
  fs::path seven_zip(const std::string& format) {
    fs::path out = home / ("x." + format);
    std::string cmd = "cd '" + (home / "src").string() + "' && LC_ALL=C.UTF-8 /usr/bin/7zz a -bd -y -t" + format +
                      " '" + out.string() + "' . >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
};

TEST_F(ArchiveTools, SevenZipAndUnarListAndUnpackEachFormatTheyRead) {
  write_file(home / "x.rar", make_stored_rar({{"d/", ""}, {"one.txt", "one"}, {"d/two é.txt", "two"}}));
  struct Case {
    const char* folder;
    std::string format;
  };
  // Debian's 7-Zip is built without its rar code: rar is unar's.
  const std::vector<Case> cases = {{"seven", "7z"},  {"seven", "zip"}, {"seven", "tar"}, {"seven", "wim"},
                                   {"unar", "7z"},   {"unar", "zip"},  {"unar", "tar"},  {"unar", "rar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.format);
    fs::path archive = c.format == "rar" ? home / "x.rar" : seven_zip(c.format);
    ArchiveTool t = tool(c.folder);
    auto items = tool_list(env, t, archive.string());
    ASSERT_TRUE(items) << items.error();
    std::map<std::string, ArchiveItem> by_name;
    for (const auto& i : *items) by_name[i.name] = i;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_TRUE(by_name["d"].folder);
    EXPECT_FALSE(by_name["one.txt"].folder);
    EXPECT_EQ(by_name["one.txt"].size, 3u);
    EXPECT_EQ(by_name["d/two é.txt"].size, 3u);
    for (const auto& [name, i] : by_name) EXPECT_FALSE(i.link) << name;

    fs::path into = home / ("out-" + std::string(c.folder) + "-" + c.format);
    fs::create_directories(into);
    auto x = tool_extract(env, t, archive.string(), into.string());
    ASSERT_TRUE(x) << x.error();
    EXPECT_EQ(read_file(into / "one.txt"), "one");
    EXPECT_EQ(read_file(into / "d/two é.txt"), "two");
  }
  // A damaged archive is the tool's failure, named.
  write_file(home / "bad.7z", "7z\xbc\xaf\x27\x1c garbage");
  auto bad = tool_list(env, tool("seven"), (home / "bad.7z").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("7zz failed")) << bad.error();
}

TEST_F(ArchiveTools, WhatSevenZipCannotListGoesToUnarWhenBothAreThere) {
  write_file(home / "x.rar", make_stored_rar({{"one.txt", "one"}}));
  fs::create_symlink("/usr/bin/unar", home / "seven/unar");
  fs::create_symlink("/usr/bin/lsar", home / "seven/lsar");
  env.places.search_path = (home / "seven").string();
  auto listed = list_with_tools(env, (home / "x.rar").string());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(*listed);
  EXPECT_EQ((*listed)->tool.kind, "unar");
  ASSERT_EQ((*listed)->items.size(), 1u);
  EXPECT_EQ((*listed)->items[0].name, "one.txt");
  // Neither reads it: 7-Zip's failure is the answer.
  write_file(home / "junk.bin", "no archive at all");
  auto junk = list_with_tools(env, (home / "junk.bin").string());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("7zz failed")) << junk.error();
}

TEST_F(ArchiveTools, AFormatLibarchiveCannotReadIsListedAndUnpackedThroughSevenZip) {
  fs::path wim = seven_zip("wim");
  env.places.search_path = (home / "seven").string();
  auto listed = test_ops::run(env, "list_archive", {{"archivePath", wim.string()}});
  EXPECT_EQ(listed["archiveType"], "7zip") << listed.dump();
  EXPECT_EQ(listed["fileCount"], 2);
  auto r = test_ops::run(env, "decompress", {{"archivePath", wim.string()}, {"outputDir", (home / "w").string()}});
  EXPECT_EQ(r["status"], "success") << r.dump();
  EXPECT_EQ(r["fileCount"], 2);
  EXPECT_EQ(read_file(home / "w/d/two é.txt"), "two");
}

}  // namespace
}  // namespace orbitane::desktop
