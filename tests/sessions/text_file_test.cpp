/*
 * Checks how file bytes in an unstated encoding become UTF-8 text, and how failed reads are
 * worded. The first test hands raw bytes to decode_text_file; the second goes through fs_crud_read
 * on real paths in a temporary directory, so opening, decoding and the system's error text are
 * covered together.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(TextFile, EncodingCascade) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // Bytes with a NUL need the s suffix, or the literal would end at the first one. In the
  // odd-length row 3D D8 00 DE is the surrogate pair D83D DE00, U+1F600, and the lone last byte X
  // is dropped.
  const Case cases[] = {
      {"empty file", "", ""},
      {"UTF-8 mark only", "\xEF\xBB\xBF", ""},
      {"UTF-16LE mark only", "\xFF\xFE", ""},
      {"UTF-8 without mark", "h\xC3\xA9llo \xE4\xB8\xAD", "héllo 中"},
      {"UTF-8 with mark", "\xEF\xBB\xBFh\xC3\xA9llo \xE4\xB8\xAD", "héllo 中"},
      {"UTF-16LE with mark, odd length", "\xFF\xFEh\0i\0\x3D\xD8\x00\xDEX"s, "hi\U0001F600"},
      {"UTF-16BE with mark", "\xFE\xFF\0h\0i\x4E\x2D"s, "hi中"},
      {"GBK without mark", "\xD6\xD0\xCE\xC4\xA3\xAC\xC4\xE3\xBA\xC3", "中文，你好"},
      {"GBK with the euro sign's single byte", "\x80" "10 \xD4\xAA", "€10 元"},
      {"GB18030 four-byte sequences", "\x81\x30\x81\x30\x95\x32\x82\x36", "\u0080\U00020000"},
      {"invalid UTF-8 after the mark: lossy, mark included", "\xEF\xBB\xBF\xFFok", "\uFEFF\uFFFDok"},
      {"UTF-16LE with an unpaired surrogate: lossy", "\xFF\xFE\x00\xD8"s + "a\0"s, "\uFFFD\uFFFD\0\uFFFDa\0"s},
      {"neither UTF-8 nor GB18030: lossy", "\xFF\xFF""abc", "\uFFFD\uFFFDabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions::decode_text_file(c.bytes), c.text) << c.what;
}

TEST(TextFile, ReadsFilesAndReportsTheSystemError) {
  test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the read.
  std::ofstream(dir / "gbk.txt", std::ios::binary) << "\xC4\xE3\xBA\xC3";
  auto r = sessions::fs_crud_read((dir / "gbk.txt").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "你好");
  auto missing = sessions::fs_crud_read((dir / "missing.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = sessions::fs_crud_read(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace orbitane
