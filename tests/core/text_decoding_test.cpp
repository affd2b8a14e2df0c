/*
 * Checks how bytes in many character sets become UTF-8. A label, as a sender writes it, is first
 * mapped to an encoding's name; decode_with_label does that step itself, while decode_lossy and
 * decode_exact take the name directly. Those two differ on malformed input: the lossy one puts
 * U+FFFD in its place, the exact one returns nothing. A separate helper pulls the label out of a
 * Content-Type value.
 */
#include <gtest/gtest.h>

#include "core/text_decoding.hpp"

namespace orbitane::text {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(TextDecoding, LabelsNameTheStandardsEncodings) {
  struct Case { std::string_view label; std::optional<std::string_view> encoding; };
  // Case and surrounding blanks of a label do not count. In the last row the length 5 keeps the
  // NUL inside the view; without it the view would end after gbk and name GBK.
  const Case cases[] = {
      {"gbk", "GBK"},          {" GB2312\t", "GBK"},          {"Latin1", "windows-1252"},
      {"us-ascii", "windows-1252"}, {"ISO-8859-1", "windows-1252"}, {"utf-16", "UTF-16LE"},
      {"UTF8", "UTF-8"},       {"shift_jis", "Shift_JIS"},     {"iso-2022-kr", "replacement"},
      {"utf-7", std::nullopt}, {"", std::nullopt},           {std::string_view("gbk\0x", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(TextDecoding, DecodesEachFamily) {
  struct Case { std::string label; std::string bytes; std::string text; };
  // Literals are split where the next letter or digit would be read as part of the hex escape, and
  // rows with NUL bytes pass their length, since a string built from a bare pointer stops at the
  // first NUL.
  const Case cases[] = {
      {"gbk", "\xC4\xE3\xBA\xC3", "你好"},
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},                   // four-byte form: U+0080
      {"iso-8859-1", "caf\xE9 \x80", "café €"},                      // the label means windows-1252
      {"windows-1252", "\x81\x8D", "\xC2\x81\xC2\x8D"},               // unassigned bytes are C1 controls
      {"shift_jis", "\x82\xA0", "あ"},
      {"euc-kr", "\xB0\xA1", "가"},
      {"big5", "\xA4\x40", "一"},
      {"koi8-r", "\xC1", "а"},
      {"utf-16be", std::string("\x00" "A\xD8\x3D\xDE\x00", 6), "A\xF0\x9F\x98\x80"},
      {"utf-16le", std::string("A\x00" "B", 3), "A" + R},              // odd trailing byte
      {"gbk", "a\xFF" "b", "a" + R + "b"},                            // malformed byte
      {"gbk", "\x80" "5\xC4\xE3\x80", "€5你€"},                          // the lone byte 0x80
      {"gb18030", "\xC4\x80", "膧"},                                  // 0x80 as a trail byte
      {"utf-8", "a\xC0\xAF", "a" + R + R},
      {"replacement", "anything", R},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"no-such-charset", "caf\xC3\xA9", "café"},                     // unknown label: UTF-8
      {"", "x\xFFy", "x" + R + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_with_label(c.bytes, c.label), c.text) << c.label;
}

TEST(TextDecoding, ByteOrderMarkWinsOverTheLabel) {
  // The marks EF BB BF, FF FE and FE FF select UTF-8, UTF-16LE and UTF-16BE whatever the label
  // says, and are dropped from the text.
  EXPECT_EQ(decode_with_label("\xEF\xBB\xBF" "caf\xC3\xA9", "iso-8859-1"), "café");
  EXPECT_EQ(decode_with_label(std::string("\xFF\xFE" "A\x00", 4), "gbk"), "A");
  EXPECT_EQ(decode_with_label(std::string("\xFE\xFF\x00" "A", 4), "utf-8"), "A");
  // Without the standard's decode, the mark is a character.
  EXPECT_EQ(decode_lossy("\xEF\xBB\xBF" "a", "UTF-8"), "\xEF\xBB\xBF" "a");
}

TEST(TextDecoding, ExactDecodingRefusesBadSequences) {
  EXPECT_EQ(decode_exact("\xC4\xE3", "GBK"), "你");
  EXPECT_EQ(decode_exact("\xC4", "GBK"), std::nullopt);      // cut short
  EXPECT_EQ(decode_exact("\x80", "gb18030"), "€");
  EXPECT_EQ(decode_exact("a\xFF", "UTF-8"), std::nullopt);
  EXPECT_EQ(decode_exact("\x80\x80", "Shift_JIS"), std::nullopt);
  // Empty input holds no bad sequence, so even this encoding accepts it, while a single byte is
  // refused.
  EXPECT_EQ(decode_exact("", "replacement"), "");
  EXPECT_EQ(decode_exact("x", "replacement"), std::nullopt);
}

TEST(TextDecoding, LongInputKeepsPairsSplitAcrossPieces) {
  // Far more code units than one conversion piece holds, so surrogate pairs straddle pieces.
  std::string in, want;
  // Each round adds three code units, 120,000 in all. A cut one unit past a multiple of three
  // splits a pair, so unless the piece size is itself a multiple of three, some cuts do.
  for (int i = 0; i < 40'000; ++i) {
    in += std::string("\x3D\xD8\x00\xDE", 4);  // U+1F600 in UTF-16LE
    in += std::string("z\x00", 2);
    want += "\xF0\x9F\x98\x80z";
  }
  EXPECT_EQ(decode_lossy(in, "UTF-16LE"), want);
  std::string gbk, text;
  for (int i = 0; i < 50'000; ++i) {
    gbk += "\xC4\xE3" "a";
    text += "你a";
  }
  EXPECT_EQ(decode_lossy(gbk, "GBK"), text);
}

TEST(TextDecoding, CharsetParameterOfContentType) {
  struct Case { std::string_view ct; std::optional<std::string> charset; };
  // The parameter's name matches in any case, quotes and blanks around the value are removed, and
  // a semicolon inside quotes does not start a new parameter. An empty value counts as no charset.
  const Case cases[] = {
      {"text/html; charset=gbk", "gbk"},
      {"text/html;charset=\"ISO-8859-1\"", "ISO-8859-1"},
      {"application/json; boundary=x; CharSet = utf-8 ", "utf-8"},
      {"text/plain; name=\"a;charset=big5\"; charset=koi8-r", "koi8-r"},
      {"text/html", std::nullopt},
      {"text/html; charset=", std::nullopt},
      {"text/html; charset", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_of_content_type(c.ct), c.charset) << c.ct;
}

}  // namespace
}  // namespace orbitane::text
