/*
 * Follows recognised text from its raw form to one common result of lines, rectangles and full
 * text. On one path, JSON is parsed with repeated keys noted, read into a helper's response and
 * converted from corner points to rectangles. On the other, words with optional rectangles are
 * scaled and assembled into lines. The parser only notes repeated keys; the readers decide whether
 * a repeat matters. Parsing, reading and converting can each refuse their input, so the tests
 * check the stages separately.
 */
#include "desktop/ocr_records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "desktop/ocr.hpp"
#include "desktop/system_ocr.hpp"

namespace orbitane::desktop {
namespace {

StrictJson parsed(std::string_view text) {
  auto j = parse_strict_json(text);
  EXPECT_TRUE(j) << text;
  // A failed parse is reported but does not stop the test; the empty value gives the caller
  // something to go on with.
  return j ? std::move(*j) : StrictJson{};
}

TEST(StrictJson, RefusesNothingButRemembersWhereKeysRepeat) {
  auto j = parsed(R"({"a":1,"a":{"x":[1,{"y":1,"y":2}]},"b":[{"c":1,"c":2}],"d/e":{"f":0,"f":1}})");
  EXPECT_EQ(j.value["a"], 1);  // the first value is kept
  // Places are written as JSON pointers: array items by index, and a slash inside a key as "~1".
  // The repeated "y" is not listed because it lies inside the second "a", which was dropped.
  EXPECT_EQ(j.repeated, (std::set<std::string>{"/a", "/b/0/c", "/d~1e/f"}));
  EXPECT_FALSE(parse_strict_json("{\"a\":1} x"));
  // The byte 0xff cannot occur in valid UTF-8.
  EXPECT_FALSE(parse_strict_json("\"\xff\""));
  // Deep nesting is refused without exhausting the stack.
  EXPECT_FALSE(parse_strict_json(std::string(100000, '[') + std::string(100000, ']')));
  // Moderate nesting must still parse, so the depth limit lies somewhere from 200 levels up to
  // below 100000.
  EXPECT_TRUE(parse_strict_json(std::string(200, '[') + std::string(200, ']')));
}

TEST(RapidOcrResponse, ReadsTheHelpersRecordForms) {
  struct Case {
    const char* json;
    bool ok;
    int code = 0;
    int boxes = -1;  // -1: no data
  };
  // The code must be written as an integer that fits 32 signed bits: 100.0 and 1e2 are refused
  // despite their whole values, and so is 2147483648, one above the maximum. Missing and null data
  // both mean no data in the object form, but the array form needs exactly two items.
  const Case cases[] = {
      {R"({"code":100,"data":[{"box":[[1,2],[3,4]],"text":"a","score":0.5}]})", true, 100, 1},
      {R"({"code":100})", true, 100},
      {R"({"code":100,"data":null})", true, 100},
      {R"({"code":101,"extra":{"code":1,"code":2},"more":1,"more":2})", true, 101},  // unnamed repeats ignored
      {R"([100,[[[[1,2]],"a",1]]])", true, 100, 1},                                   // array forms
      {R"([100,null])", true, 100},
      {R"({"code":100.0,"data":[]})", false},
      {R"({"code":1e2,"data":[]})", false},
      {R"({"code":2147483648})", false},
      {R"({"code":-2147483648})", true, -2147483648},
      {R"({"code":100,"code":100})", false},
      {R"({"code":100,"data":[{"box":[],"text":"a","text":"b","score":1}]})", false},
      {R"({"code":100,"data":[{"box":[],"text":"a"}]})", false},  // score required
      {R"({"code":100,"data":"no boxes"})", false},
      {R"([100])", false},
      {R"([100,null,1])", false},
      {R"({"data":[]})", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto r = read_rapid_ocr_response(parsed(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->code, c.code) << c.json;
    // No data gives -1 and an empty list would give 0, so the two cannot be confused.
    EXPECT_EQ(r->data ? static_cast<int>(r->data->size()) : -1, c.boxes) << c.json;
  }
}

TEST(OcrResult, ReadsBothFormsAndWritesKeysInOrder) {
  auto r = read_ocr_result(parsed(R"({"full_text":" a ","lines":[{"text":"a","x":10,"y":2.5,"width":3,"height":4}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->full_text, " a ");
  // Coordinates are held as doubles, so the 10 that was read is written back as 10.0.
  EXPECT_EQ(to_compact(to_json(*r)),
            R"({"full_text":" a ","lines":[{"text":"a","x":10.0,"y":2.5,"width":3.0,"height":4.0}]})");
  // The array form goes by position: text, x, y, width, height.
  auto a = read_ocr_result(parsed(R"(["t",[["a",1,2,3,4]]])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lines.at(0).height, 4);
  EXPECT_FALSE(read_ocr_result(parsed(R"({"full_text":"a","full_text":"b","lines":[]})")));
  // Null is refused as a coordinate when reading, although the writer puts null for infinite
  // sizes.
  EXPECT_FALSE(read_ocr_result(parsed(R"({"full_text":"a","lines":[{"text":"a","x":null,"y":1,"width":1,"height":1}]})")));
  EXPECT_FALSE(read_ocr_result(parsed(R"({"full_text":"a"})")));
}

TEST(HelperReply, BoxesBecomeRectanglesAndTextsAreJoined) {
  auto r = read_rapid_ocr_response(parsed(R"({"code":100,"data":[
      {"box":[[10,20],[110,20],[110,60],[10,60]],"text":"  Hello ","score":0.9},
      {"box":[],"text":"","score":0},
      {"box":[[5,5,99]],"text":"x","score":1}]})"));
  ASSERT_TRUE(r);
  auto c = convert_helper_reply(*r);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->lines.size(), 3u);
  const auto& l = c->lines[0];
  EXPECT_EQ(l.text, "  Hello ");
  EXPECT_EQ(l.x, 10);
  EXPECT_EQ(l.y, 20);
  // The rectangle spans the smallest to the largest corner: 110 - 10 = 100 wide and 60 - 20 = 40
  // high.
  EXPECT_EQ(l.width, 100);
  EXPECT_EQ(l.height, 40);
  EXPECT_EQ(c->full_text, "Hello \n\nx");  // only the whole text is trimmed
  // No points: the folds' start values; the infinite sizes are written as null.
  EXPECT_EQ(to_compact(to_json(c->lines[1])),
            R"({"text":"","x":1.7976931348623157e+308,"y":1.7976931348623157e+308,"width":null,"height":null})");
  // A single point has no extent, and its third number is ignored.
  EXPECT_EQ(c->lines[2].width, 0);

  auto empty = read_rapid_ocr_response(parsed(R"({"code":100,"data":[]})"));
  auto ce = convert_helper_reply(*empty);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->full_text, "");
  EXPECT_TRUE(ce->lines.empty());

  auto short_point = read_rapid_ocr_response(parsed(R"({"code":100,"data":[{"box":[[1]],"text":"a","score":1}]})"));
  ASSERT_TRUE(short_point);
  // A point with one number passes the reader but has no y, so the conversion refuses it.
  EXPECT_FALSE(convert_helper_reply(*short_point));
}

// With the default height of 10, a page scale of 2 gives a line height of 5.
platform::OcrWord word(std::string text, float x, float w, float y = 0, float h = 10) {
  return {.text = std::move(text), .rect = platform::OcrRect{x, y, w, h}};
}

TEST(LineAssembly, SpacingRuleScaleAndWordsWithoutRectangles) {
  platform::OcrPage page;
  page.scale = 2.0;
  // "ab" is 2 bytes of 20 px (scaled: 10): threshold 2.5. "中" is 3 bytes of 18 px (scaled: 9):
  // threshold 1.5.
  page.lines.push_back({{word("Hi", 0, 20), word("ab", 26, 20), word("cd", 50, 20)}});       // gaps 3, 2
  // Counting bytes matters here: 9 / 3 / 2 = 1.5 lets the gap of 2 make a space, while counting
  // one character would give 4.5 and none.
  page.lines.push_back({{word("中", 0, 18), word("文", 22, 18), word("字", 40, 18, 4, 20)}});  // gaps 2, 0
  page.lines.push_back({{{.text = "no"}, {.text = "rect"}}});
  page.lines.push_back({{{.text = ""}, word("", 0, 0)}});                                    // no text: dropped
  page.lines.push_back({{word("x", 10, 4), {.text = "-"}, word("y", 18, 4)}});                // the rect-less word keeps the gap
  OcrResult r = assemble_lines(page);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0].text, "Hi abcd");
  EXPECT_EQ(r.lines[0].x, 0);
  EXPECT_EQ(r.lines[0].width, 35);
  EXPECT_EQ(r.lines[0].height, 5);
  EXPECT_EQ(r.lines[1].text, "中 文字");
  // The last word reaches from 4 to 24, so the line covers 24 pixels, or 12 after scaling.
  EXPECT_EQ(r.lines[1].height, 12);
  EXPECT_EQ(r.lines[2].text, "norect");
  EXPECT_EQ(r.lines[2].x, std::numeric_limits<double>::max());
  // This width is finite, unlike that of a box without points, which comes out infinite.
  EXPECT_EQ(r.lines[2].width, -std::numeric_limits<double>::max());
  // From x's end at 14 to y's start at 18 is 4 pixels, scaled to 2, above y's threshold of 1. The
  // space falls after the dash because only words with a rectangle are measured.
  EXPECT_EQ(r.lines[3].text, "x- y");
  EXPECT_EQ(r.full_text, "Hi abcd\n中 文字\nnorect\nx- y");
}

}  // namespace
}  // namespace orbitane::desktop
