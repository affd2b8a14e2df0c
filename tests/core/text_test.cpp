/*
 * Checks the identifiers made by uuid_v4 and the UTF-8 helpers for validity, repair, cutting and
 * splitting. The helpers work on bytes but must not break a character, so the inputs mix sequences
 * of one to four bytes with malformed ones.
 */
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace orbitane {
namespace {

TEST(Uuid, Version4LowerCase) {
  // The 4 that opens the third group is the version; the fourth group starts with 8, 9, a or b
  // because its top two bits are the variant, binary 10.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = uuid_v4();
    ASSERT_TRUE(std::regex_match(u, re)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case { std::string in; bool valid; std::string repaired; };
  const std::string R = "\xEF\xBF\xBD";
  // A sequence cut short but right so far becomes one replacement character, as E4 BD does. Where
  // the second byte can't follow the first, as in ED A0 80, each byte is replaced on its own.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true, "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a\xC0\xAF", false, "a" + R + R},               // overlong
      {"\xED\xA0\x80", false, R + R + R},              // surrogate
      {"\xE4\xBD", false, R},                          // truncated sequence
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},  // emoji
      {"\xF4\x90\x80\x80", false, R + R + R + R},      // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8, LengthPrefixAndBoundaries) {
  // The characters start at bytes 0, 1, 4 and 5. prefix counts characters, so 2 gives four bytes,
  // while floor_boundary takes a byte offset: 2 lies inside the second character and falls back to
  // 1.
  std::string s = "a\xE4\xBD\xA0" "b\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8::length(s), 4u);
  EXPECT_EQ(utf8::prefix(s, 2), "a\xE4\xBD\xA0");
  EXPECT_EQ(utf8::prefix(s, 10), s);
  EXPECT_EQ(utf8::floor_boundary(s, 2), 1u);
  EXPECT_EQ(utf8::encode(utf8::decode(s)), s);
}

TEST(Utf8, WordsBetweenUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::words("  one\u3000two three\u0085"), (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_TRUE(utf8::words(" \t ").empty());
  EXPECT_EQ(utf8::words("a\u200Bb"), std::vector<std::string_view>{"a\u200Bb"});  // zero width space is no blank
}

}  // namespace
}  // namespace orbitane
