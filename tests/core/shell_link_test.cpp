// Shortcut files built here from the documented layout, byte by byte, and read back.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/shell_link.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
namespace sl = shell_link;

// Builds little-endian binary data; each call returns the object itself so that fields can be
// chained in file order.
struct Bytes {
  std::string b;
  // Only the low 16 bits are written, low byte first: 0x1234 becomes 34 12.
  Bytes& u16(std::uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
    return *this;
  }
  // The low half goes first, so 0x20000 becomes 00 00 02 00.
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& raw(std::string_view s) {
    b += s;
    return *this;
  }
  // Ends with a two-byte zero and has no length in front, unlike string_data, which has a count
  // and no terminator.
  Bytes& wide_z(std::u16string_view s) {
    for (char16_t c : s) u16(c);
    return u16(0);
  }
};

// The fixed 76-byte header, whose first field, 0x4C, is its own size. The flags tell the parser
// which parts follow, so a caller must append exactly those parts, in the order the format sets.
std::string header(std::uint32_t flags) {
  Bytes h;
  // The explicit length of 16 copies the class id whole, including its zero bytes.
  h.u32(0x4C).raw(std::string(reinterpret_cast<const char*>(sl::kLinkClsid), 16)).u32(flags).u32(0x20);
  for (int i = 0; i < 6; ++i) h.u32(0);  // three FILETIMEs
  // File size 1234 and show command 1 are the values StringsAndHeaderFields expects back; the icon
  // index between them is 0.
  h.u32(1234).u32(0).u32(1).u16(0).u16(0).u32(0).u32(0);
  EXPECT_EQ(h.b.size(), 76u);
  return h.b;
}

// A LinkInfo with a volume id and a local base path; with `wide` the header has the Unicode offsets.
std::string local_link_info(std::string_view base, std::string_view suffix, std::optional<std::u16string> wide = {}) {
  // Seven 32-bit fields take 0x1C bytes; the two extra Unicode offsets make it 0x24.
  const std::uint32_t hsize = wide ? 0x24 : 0x1C;
  Bytes volume;
  // Size 0x11 is four 32-bit fields plus a label of one zero byte, which starts at offset 0x10.
  volume.u32(0x11).u32(3).u32(0xABCD).u32(0x10).raw(std::string_view("\0", 1));
  const std::uint32_t volume_at = hsize;
  // Offsets count from the start of the LinkInfo, not of the file. For "C:\data" and "sub\a.txt"
  // without the wide form: volume at 28, base at 28 + 17 = 45, suffix at 45 + 7 + 1 = 53, end at
  // 53 + 9 + 1 = 63.
  const std::uint32_t base_at = volume_at + static_cast<std::uint32_t>(volume.b.size());
  const std::uint32_t suffix_at = base_at + static_cast<std::uint32_t>(base.size()) + 1;
  std::uint32_t end = suffix_at + static_cast<std::uint32_t>(suffix.size()) + 1;
  Bytes tail;
  tail.raw(volume.b).raw(base).raw(std::string_view("\0", 1)).raw(suffix).raw(std::string_view("\0", 1));
  std::uint32_t wide_base_at = 0, wide_suffix_at = 0;
  if (wide) {
    wide_base_at = end;
    tail.wide_z(*wide);
    // UTF-16 units take two bytes each, terminator included: the 12 units of the Unicode test path
    // take 26 bytes. The wide suffix is empty, so just its two-byte terminator follows.
    wide_suffix_at = wide_base_at + static_cast<std::uint32_t>(wide->size() + 1) * 2;
    tail.wide_z(u"");
    end = wide_suffix_at + 2;
  }
  // Written last because the total size and all offsets stand in front of the data they describe.
  // The order of fields here must match the offsets computed above.
  Bytes info;
  info.u32(end).u32(hsize).u32(sl::kVolumeIdAndLocalBasePath).u32(volume_at).u32(base_at).u32(0).u32(suffix_at);
  if (wide) info.u32(wide_base_at).u32(wide_suffix_at);
  info.raw(tail.b);
  EXPECT_EQ(info.b.size(), end);
  return info.b;
}

// The counterpart of local_link_info for a share: the volume and base path offsets are 0 because
// those parts are absent. For "\\server\share" the network block takes 20 + 14 + 1 = 35 bytes, so
// the suffix starts at 28 + 35 = 63.
std::string network_link_info(std::string_view net_name, std::string_view suffix) {
  Bytes cnrl;
  cnrl.u32(0x14 + static_cast<std::uint32_t>(net_name.size()) + 1).u32(0).u32(0x14).u32(0).u32(0x20000);
  cnrl.raw(net_name).raw(std::string_view("\0", 1));
  const std::uint32_t cnrl_at = 0x1C;
  const std::uint32_t suffix_at = cnrl_at + static_cast<std::uint32_t>(cnrl.b.size());
  const std::uint32_t end = suffix_at + static_cast<std::uint32_t>(suffix.size()) + 1;
  Bytes info;
  info.u32(end).u32(0x1C).u32(sl::kCommonNetworkRelativeLinkAndPathSuffix).u32(0).u32(0).u32(cnrl_at).u32(suffix_at);
  info.raw(cnrl.b).raw(suffix).raw(std::string_view("\0", 1));
  return info.b;
}

std::string string_data(std::u16string_view s) {
  Bytes d;
  // The count is in UTF-16 units, not bytes, and must fit in 16 bits.
  d.u16(static_cast<std::uint32_t>(s.size()));
  for (char16_t c : s) d.u16(c);
  return d.b;
}

// An item-id list of one opaque item, as the shell writes before LinkInfo.
std::string id_list() {
  Bytes items;
  items.u16(6).raw("\x1F\x50\x10\x00").u16(0);
  Bytes list;
  list.u16(static_cast<std::uint32_t>(items.b.size())).raw(items.b);
  return list.b;
}

TEST(ShellLink, TargetsFromTheDocumentedLayout) {
  using namespace sl;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> target;
  };
  // In the Unicode case the narrow path holds only question marks, so the expected target can come
  // only from the wide one. The relative case resolves against the folder given to target_path,
  // not against the stored working folder.
  const Case cases[] = {
      {"local path",
       header(kHasLinkTargetIdList | kHasLinkInfo | kIsUnicode) + id_list() + local_link_info("C:\\Users\\me\\report.docx", ""),
       "C:\\Users\\me\\report.docx"},
      {"local path with a suffix", header(kHasLinkInfo) + local_link_info("C:\\data", "sub\\a.txt"), "C:\\data\\sub\\a.txt"},
      {"unicode local path",
       header(kHasLinkInfo | kIsUnicode) + local_link_info("C:\\??\\??.txt", "", u"C:\\资料\\报告.txt"),
       "C:\\资料\\报告.txt"},
      {"network share", header(kHasLinkInfo) + network_link_info("\\\\server\\share", "docs\\a.txt"),
       "\\\\server\\share\\docs\\a.txt"},
      {"relative path only", header(kHasRelativePath | kHasWorkingDir | kIsUnicode) + string_data(u".\\sub\\file.txt") +
                                 string_data(u"C:\\work"),
       "/links/sub/file.txt"},
      {"no file (a shell object)", header(kHasLinkTargetIdList | kIsUnicode) + id_list(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = sl::parse(c.bytes);
    ASSERT_TRUE(link) << c.what << ": " << link.error();
    // An empty target is a valid result: a link to a shell object parses but names no file.
    EXPECT_EQ(sl::target_path(*link, "/links"), c.target) << c.what;
  }
}

TEST(ShellLink, StringsAndHeaderFields) {
  using namespace sl;
  // The strings carry no tags, so their order alone tells them apart: name, relative path, working
  // folder, arguments, icon.
  std::string bytes = header(kHasLinkInfo | kHasName | kHasRelativePath | kHasWorkingDir | kHasArguments |
                             kHasIconLocation | kIsUnicode) +
                      local_link_info("C:\\app\\run.exe", "") + string_data(u"Run the app") +
                      string_data(u"..\\app\\run.exe") + string_data(u"C:\\app") + string_data(u"--flag \"x y\"") +
                      string_data(u"C:\\app\\run.ico") + std::string(4, '\0');  // terminal extra-data block
  auto link = sl::parse(bytes);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->name, "Run the app");
  EXPECT_EQ(link->relative_path, "..\\app\\run.exe");
  EXPECT_EQ(link->working_dir, "C:\\app");
  EXPECT_EQ(link->arguments, "--flag \"x y\"");
  EXPECT_EQ(link->icon_location, "C:\\app\\run.ico");
  EXPECT_EQ(link->file_size, 1234u);
  EXPECT_EQ(link->show_command, 1u);
  EXPECT_EQ(link->local_path, "C:\\app\\run.exe");
}

TEST(ShellLink, BrokenDataIsRefused) {
  using namespace sl;
  const std::string good = header(kHasLinkInfo | kHasName | kIsUnicode) + local_link_info("C:\\a.txt", "") +
                           string_data(u"name");
  // The uncut bytes must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(sl::parse(good));
  // Every cut short of the whole fails cleanly (no read past the end).
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(sl::parse(good.substr(0, n))) << n;
  std::string wrong_class = good;
  // Byte 4 is the first byte of the class id, right after the 32-bit header size.
  wrong_class[4] ^= 1;
  EXPECT_FALSE(sl::parse(wrong_class));
  EXPECT_FALSE(sl::parse("just some text that is long enough to fill the header of a shell link file......"));
  // Offsets inside LinkInfo that point outside it.
  std::string bad_offset = good;
  // Byte 16 of the LinkInfo is the low byte of the base path offset. It changes from 45 to 127,
  // past the end of this 55-byte block.
  bad_offset[76 + 16] = '\x7F';
  EXPECT_FALSE(sl::parse(bad_offset));
}

TEST(ShellLink, ReadsFilesButNotFifos) {
  test::TempDir dir;
  const std::string bytes = header(sl::kHasLinkInfo) + local_link_info("C:\\x.txt", "");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // read_file opens the file.
  std::ofstream(dir / "a.lnk", std::ios::binary) << bytes;
  auto link = sl::read_file(dir / "a.lnk");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->local_path, "C:\\x.txt");
  EXPECT_FALSE(sl::read_file(dir / "missing.lnk"));
  // Opening a FIFO for reading normally blocks until a writer comes, so read_file has to refuse it
  // without hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo.lnk").c_str(), 0600), 0);
  EXPECT_FALSE(sl::read_file(dir / "fifo.lnk"));
}

TEST(ShellLink, WrittenLinksReadBack) {
  sl::NewLink n;
  n.target = "/opt/orbitane/orbitane";
  n.arguments = "--run-app=\"/home/u/我的 应用/page.html\"";
  n.working_dir = "/opt/orbitane";
  n.description = "Orbitane 流程: 日报 \U0001F600";  // outside the basic plane: a surrogate pair
  n.icon_location = "/home/u/.local/share/Orbitane/icons/flow.ico";
  auto bytes = sl::serialize(n);
  ASSERT_TRUE(bytes);
  auto link = sl::parse(*bytes);
  ASSERT_TRUE(link) << link.error();
  // The target was stored as an absolute path, so the folder passed here plays no part.
  EXPECT_EQ(sl::target_path(*link, "/elsewhere"), n.target);
  EXPECT_EQ(link->arguments, n.arguments);
  EXPECT_EQ(link->working_dir, n.working_dir);
  EXPECT_EQ(link->name, n.description);
  EXPECT_EQ(link->icon_location, n.icon_location);
  EXPECT_EQ(link->icon_index, 0);
  EXPECT_EQ(link->show_command, 1u);
  EXPECT_FALSE(link->relative_path);

  // A non-ASCII target comes back whole from the Unicode form; absent strings stay absent.
  sl::NewLink wide{.target = "/home/ü/程序"};
  link = sl::parse(sl::serialize(wide).value());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->local_path, wide.target);
  EXPECT_FALSE(link->arguments);
  EXPECT_FALSE(link->name);

  // Text that is not UTF-8 is stored empty; texts too long for the format are refused by part.
  sl::NewLink odd{.target = "/bin/x", .arguments = std::string("bad \xff bytes")};
  // The field is present but empty, unlike the absent arguments of the link above.
  EXPECT_EQ(sl::parse(sl::serialize(odd).value())->arguments, "");
  // 70,000 units exceed the 65,535 that a 16-bit count can hold.
  sl::NewLink long_args{.target = "/bin/x", .arguments = std::string(70000, 'a')};
  ASSERT_FALSE(sl::serialize(long_args));
  EXPECT_EQ(sl::serialize(long_args).error().part, sl::LinkPart::arguments);
  sl::NewLink long_target{.target = "/" + std::string(40000, 'a')};
  EXPECT_EQ(sl::serialize(long_target).error().part, sl::LinkPart::target);
}

}  // namespace
}  // namespace orbitane
