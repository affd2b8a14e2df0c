/*
 * Checks strict base64 decoding against a table of canonical texts and a table of malformed ones.
 * Good rows are run in both directions, so decoding and encoding must be exact inverses; bad rows
 * pin the full error text, with its symbol code and offset.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace orbitane {
namespace {

TEST(Base64, EncodesAndDecodesCanonicalTextOnly) {
  struct Good {
    const char* text;
    std::string bytes;
  };
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which covers both + and /.
  // The zero byte needs an explicit length, since a C string would end at it.
  const Good good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"}, {"AA==", std::string(1, '\0')},
  };
  for (const auto& g : good) {
    auto r = base64::decode_strict(g.text);
    ASSERT_TRUE(r) << g.text << ": " << r.error();
    EXPECT_EQ(*r, g.bytes) << g.text;
    EXPECT_EQ(base64::encode(g.bytes), g.text);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"Zg=", "Invalid input length 3."},          // padding missing
      {"Zg", "Invalid input length 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero bits past the data
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==Zg==", "Invalid padding at offset 2."},  // padding before the end
      {"Z===", "Invalid padding at offset 1."},
      {"Zm=v", "Invalid symbol 118, offset 3."},
      {"Zm9v\n", "Invalid input length 5."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm-_", "Invalid symbol 45, offset 2."},  // URL-safe alphabet
  };
  for (const auto& b : bad) {
    auto r = base64::decode_strict(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace orbitane
