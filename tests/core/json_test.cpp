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
