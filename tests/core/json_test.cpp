#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"

namespace orbitane {
namespace {

TEST(Json, CompactOutputKeysAscending) {
  Json j = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"mid", "x"}};
  EXPECT_EQ(to_compact(j), R"({"alpha":{"a":null,"b":true},"mid":"x","zeta":1})");
}

TEST(Json, OrderedOutputKeepsDeclaredOrder) {
  OrderedJson j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  EXPECT_EQ(to_compact(j), R"({"zeta":1,"alpha":2})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xff" "b");
  EXPECT_EQ(to_compact(j), "\"a\xEF\xBF\xBD" "b\"");
}

// The direct writer gives the library's bytes wherever an escape falls: at every offset of an
// eight-byte word, in runs, next to multi-byte characters and across the writer's 4096-byte pieces.
TEST(Json, DirectStringTextMatchesTheLibrary) {
  std::vector<std::string> texts = {"", "plain", "流程 1", "😀", R"({"nodes":[],"edges":[]})", "tab\tnew\nline\r\f\b", "\x7f"};
  std::string every;
  for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
  texts.push_back(every);
  texts.push_back(std::string("nul\0inside", 11));
  for (std::string special : {"\"", "\\", "\x01", "\x1f", "\n", "é", "流"}) {
    for (std::size_t len = 1; len <= 24; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string t(len, 'a');
        t.replace(at, 1, special);
        texts.push_back(t);
      }
    }
    texts.push_back(std::string(17, special[0] == '\\' ? '\\' : '"'));
  }
  // Escapes of every kind next to each other, shifted through a word.
  for (std::size_t shift = 0; shift < 9; ++shift)
    texts.push_back(std::string(shift, 'a') + "\"\x01\\\"\n\"\"\\é\x1f\"流\"\\xyz\"abcdefgh\"");
  for (std::size_t cut : {4094u, 4095u, 4096u, 4097u, 8191u}) {
    std::string t(9000, 'x');
    t[cut] = '"';
    t.replace(cut + 2, 3, "流");
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    std::string out = "[";
    append_json_string(out, t);
    EXPECT_EQ(out, "[" + to_compact(Json(t))) << Json(t).dump();
  }
  // Bytes that are not UTF-8 become U+FFFD, the rest escaped as ever.
  for (std::string t : {std::string("a\xff\"b"), std::string("\xc3"), std::string(30, '\x80') + "\n"}) {
    std::string out;
    append_json_string(out, t);
    EXPECT_EQ(out, to_compact(Json(utf8::lossy(t))));
  }
}

// The direct writer of doubles gives the library's bytes: awkward values, whole numbers on both
// sides of where the library switches to an exponent, and a sweep of whole and half numbers.
TEST(Json, DirectNumberTextMatchesTheLibrary) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.1, 0.5, 1.5, -2.5, 1e21, 1e20, -0.0, 0.0, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, -1.7976931348623157e308, 1e-7, 0.3, 2.0 / 3, 1e22, 1e23,
                                9007199254740992.0, 9007199254740993.0, -9007199254740992.0, 9007199254740991.0,
                                9223372036854775807.0, -9223372036854775808.0, 18446744073709551615.0,
                                1e15, 1e15 - 1, -1e15, -(1e15 - 1), 1e15 + 1, 1e14, 999999999999999.5, 1e15 - 0.5,
                                123456789012345.0, 4503599627370496.0, 4503599627370495.5, 1e16, 123456789012345680.0};
  for (double p = 1; p < 1e17; p *= 10) {
    for (double d : {p, p - 1, p + 1, 2 * p, 7 * p + 3}) values.insert(values.end(), {d, -d});
  }
  for (int i = -100000; i <= 100000; ++i) values.insert(values.end(), {double(i), i * 0.5, i * 0.25});
  std::uint64_t x = 88172645463325252ull;  // xorshift: whole numbers of every size below 2^53
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    values.push_back(static_cast<double>(x >> (11 + i % 40)) * (i % 2 ? -1 : 1));
  }
  for (double v : values) {
    std::string out;
    append_json_number(out, v);
    ASSERT_EQ(out, to_compact(Json(v))) << v;
  }
  for (double v : {std::nan(""), kInf, -kInf}) {
    std::string out;
    append_json_number(out, v);
    EXPECT_EQ(out, "null");
  }
}

TEST(Json, ParseErrorIsAValue) {
  EXPECT_FALSE(parse_json("{").has_value());
  EXPECT_EQ(parse_json(R"({"a":1})").value()["a"], 1);
}

TEST(Json, ShortestFloatText) {
  struct Case { float v; const char* text; };
  const Case cases[] = {
      {0.1f, "0.1"}, {1.0f, "1"}, {-2.5f, "-2.5"}, {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"}, {0.333333343f, "0.33333334"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.v), c.text);
    if (std::isfinite(c.v)) {
      float back = std::strtof(format_f32(c.v).c_str(), nullptr);
      EXPECT_EQ(back, c.v);
    }
  }
}

TEST(Json, FloatValuesSerialiseShort) {
  Json j = {{"s", f32_json(0.1f)}, {"n", f32_json(NAN)}, {"w", f32_json(2.0f)}, {"t", f32_json(0.72f)}};
  EXPECT_EQ(to_compact(j), R"({"n":null,"s":0.1,"t":0.72,"w":2})");
}

}  // namespace
}  // namespace orbitane
