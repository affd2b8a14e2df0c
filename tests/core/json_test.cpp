#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.hpp"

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
