// The system OCR on the real tesseract engine, on images of known text.
#include "desktop/system_ocr.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <omp.h>
#include <zlib.h>

#include "platform/linux/system_ocr.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;

// Text is drawn into PNG files at known places, read back by the real tesseract engine, and
// compared with what was drawn. An image goes from file to recognised page to assembled lines;
// most tests take that whole path through system_ocr, while the scaling test stops halfway to see
// the scale that was chosen. Folders of links to chosen language files decide which languages an
// engine finds. The tests need the installed English and simplified Chinese data in this folder,
// and the fixture captures standard output so that the engine's log lines can be counted.
const fs::path kSystemTessdata = "/usr/share/tesseract-ocr/5/tessdata";

// A tessdata folder holding only the named languages' data.
fs::path tessdata_with(const test::TempDir& dir, std::initializer_list<const char*> langs) {
  fs::path p = dir / "tessdata";
  fs::create_directories(p);
  for (const char* l : langs) fs::create_symlink(kSystemTessdata / (std::string(l) + ".traineddata"), p / (std::string(l) + ".traineddata"));
  return p;
}

// The engine may put spaces between Chinese characters, which says nothing about whether they were
// read correctly.
std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The right and bottom edges are compared instead of width and height, so the tolerance bounds how
// far each edge may be off, and a shift and a wrong size cannot add up unseen.
void expect_near_rect(const OcrLine& line, const test::InkRect& ink, double tolerance) {
  EXPECT_NEAR(line.x, ink.x, tolerance) << line.text;
  EXPECT_NEAR(line.y, ink.y, tolerance) << line.text;
  EXPECT_NEAR(line.x + line.width, ink.x + ink.width, tolerance) << line.text;
  EXPECT_NEAR(line.y + line.height, ink.y + ink.height, tolerance) << line.text;
}

// A PNG whose header claims `w` x `h` pixels and that holds no pixel data.
void write_png_header(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {w, h}) {
    // PNG stores its integers with the highest byte first, hence the shifts from 24 down to 0.
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  }
  // The length is given because the bytes contain zeros, which would otherwise end the text early.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  auto chunk = [](const std::string& type_and_data) {
    std::string out;
    // The length field counts the data alone, so the four letters of the type are taken off. IEND
    // has no data and gets 0.
    const std::uint32_t len = static_cast<std::uint32_t>(type_and_data.size() - 4);
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((len >> s) & 0xff);
    out += type_and_data;
    // The checksum covers type and data but not the length. It has to be right, or a decoder could
    // refuse the file for that and never look at its size.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size())));
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xff);
    return out;
  };
  // The start of a pixel stream, so a decoder gets as far as announcing the size.
  const std::string idat = std::string("IDAT") + std::string("\x78\x9c\x63\x60\x00\x00", 6);
  std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk(ihdr) << chunk(idat)
                                     << chunk("IEND");
}

// The capture is set up before a test's body runs, so it also catches what an engine prints when
// it is created.
class SystemOcrTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::StdoutCapture out;
};

TEST_F(SystemOcrTest, ReadsEnglishAndChineseLinesWithTheirRectangles) {
  const fs::path png = dir / "text.png";
  auto ink = test::render_text_png(png, 900, 200,
                                   {{.text = "Invoice total 1234", .x = 40, .y = 30, .pixels = 36},
                                    {.text = "识别中文文字", .x = 40, .y = 110, .font = "WenQuanYi Micro Hei", .pixels = 40}});
  auto engine = platform::make_linux_system_ocr({.tessdata = kSystemTessdata});
  auto r = system_ocr(*engine, png.string());
  ASSERT_TRUE(r) << r.error();
  // An assertion that ends the test, because the lines are indexed right after it.
  ASSERT_EQ(r->lines.size(), 2u) << r->full_text;
  EXPECT_EQ(r->lines[0].text, "Invoice total 1234");
  EXPECT_EQ(without_spaces(r->lines[1].text), "识别中文文字");
  // ink holds the drawn rectangles in the order of the texts above, which is also top to bottom on
  // the page.
  expect_near_rect(r->lines[0], ink[0], 4);
  expect_near_rect(r->lines[1], ink[1], 4);
  EXPECT_EQ(r->full_text, r->lines[0].text + "\n" + r->lines[1].text);
  // Exactly one such line: the engine is made once for a reading and not again for each language.
  EXPECT_EQ(out.count("[OCR] OCR engine created with preferred language: zh-CN"), 1u);
}

TEST_F(SystemOcrTest, EnlargesOnlyNarrowImagesWithinThePixelBudget) {
  struct Case {
    int width, height;
    double scale;
  };
  // The budget here: 4 million pixels, so 1000 x 1000 may be enlarged and 1000 x 1001 may not.
  const Case cases[] = {{1999, 200, 2.0}, {2000, 200, 1.0}, {300, 1000, 2.0}, {1000, 1001, 1.0}};
  auto engine = platform::make_linux_system_ocr({.tessdata = tessdata_with(dir, {"eng"}), .max_pixels = 4'000'000});
  for (const auto& c : cases) {
    const fs::path png = dir / fmt::format("{}x{}.png", c.width, c.height);
    auto ink = test::render_text_png(png, c.width, c.height, {{.text = "Boundary", .x = 20, .y = 20, .pixels = 40}});
    // The engine is called directly because the scale is part of its page; the lines are assembled
    // by hand afterwards.
    auto page = engine->recognize_file(png, "en-US");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->scale, c.scale) << c.width << "x" << c.height;
    OcrResult r = assemble_lines(*page);
    ASSERT_EQ(r.lines.size(), 1u) << c.width << "x" << c.height << ": " << r.full_text;
    EXPECT_EQ(r.lines[0].text, "Boundary");
    // The rectangles are in pixels of the original image, so the same check holds whether or not
    // the page was enlarged.
    expect_near_rect(r.lines[0], ink[0], 4);
  }
}

// The process's threads by id.
std::set<std::string> threads() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
  return ids;
}

// A team of threads that waits for each other crawls when the machine is busy: the reading stays
// on the caller's thread, and the thread's own OpenMP setting is the same afterwards.
TEST_F(SystemOcrTest, ReadsOnTheCallingThreadAndLeavesItsThreadSettingAlone) {
  const fs::path png = dir / "text.png";
  test::render_text_png(png, 900, 200,
                        {{.text = "Invoice total 1234", .x = 40, .y = 30, .pixels = 36},
                         {.text = "识别中文文字", .x = 40, .y = 110, .font = "WenQuanYi Micro Hei", .pixels = 40}});
  auto engine = platform::make_linux_system_ocr({.tessdata = kSystemTessdata});
  // Set to a chosen value first, so the check at the end can tell a restored setting from one that
  // was overwritten.
  omp_set_max_active_levels(3);
  // Taken after the engine exists and just before the reading, so threads from earlier work are
  // not blamed on it.
  const auto before = threads();
  auto r = system_ocr(*engine, png.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lines.size(), 2u) << r->full_text;
  std::vector<std::string> started;
  // set_difference needs sorted input, which std::set gives. It keeps the ids that are there now
  // but were not before, so threads that ended in between don't matter.
  std::ranges::set_difference(threads(), before, std::back_inserter(started));
  EXPECT_EQ(started, std::vector<std::string>{});
  EXPECT_EQ(omp_get_max_active_levels(), 3);
}

TEST_F(SystemOcrTest, LanguageFollowsTheInstalledData) {
  const fs::path png = dir / "en.png";
  test::render_text_png(png, 600, 100, {{.text = "Hello there", .x = 20, .y = 20, .pixels = 36}});
  {
    test::TempDir d;
    // With English alone installed, the preferred language falls back from zh-CN to en-US, and the
    // log names the one really used.
    auto engine = platform::make_linux_system_ocr({.tessdata = tessdata_with(d, {"eng"})});
    auto r = system_ocr(*engine, png.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->full_text, "Hello there");
    EXPECT_EQ(out.count("[OCR] OCR engine created with preferred language: en-US"), 1u);
  }
  {
    // No language at all: the profile languages are tried and none has data.
    test::TempDir d;
    // The list is in the form of a locale variable: fr_FR.UTF-8 loses its encoding and becomes
    // fr-FR, and the error lists the languages in the order they were tried.
    auto engine = platform::make_linux_system_ocr({.tessdata = tessdata_with(d, {}), .profile_languages = "fr_FR.UTF-8:de"});
    auto r = system_ocr(*engine, png.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No OCR language data for the user profile languages (fr-FR, de) is installed in " +
                             (d / "tessdata").string());
    EXPECT_EQ(out.count("[OCR] OCR engine uses the system profile languages (fallback)"), 1u);
  }
  test::TempDir d;
  const fs::path zh_only = tessdata_with(d, {"chi_sim"});
  // Chinese takes English along when its data is there, since the two are often mixed in one text;
  // with chi_sim alone the next line gets just that.
  EXPECT_EQ(platform::tesseract_languages("zh-CN", kSystemTessdata), "chi_sim+eng");
  EXPECT_EQ(platform::tesseract_languages("zh-Hans", zh_only), "chi_sim");
  // The region makes no difference for English, but for Chinese it decides the script, as zh-TW
  // below shows. An empty result means that no installed data fits.
  EXPECT_EQ(platform::tesseract_languages("en-GB", kSystemTessdata), "eng");
  EXPECT_EQ(platform::tesseract_languages("en-US", zh_only), "");
  EXPECT_EQ(platform::tesseract_languages("zh-TW", kSystemTessdata), "");  // traditional: not installed
  EXPECT_EQ(platform::tesseract_languages("", kSystemTessdata), "");
  // C names no language and is dropped, the encoding and the @euro modifier are cut off, and the
  // second zh_CN is a duplicate, which leaves two entries.
  auto profile = platform::make_linux_system_ocr({.tessdata = zh_only, .profile_languages = "C:zh_CN.UTF-8:en_US@euro:zh_CN"});
  EXPECT_EQ(profile->profile_languages(), (std::vector<std::string>{"zh-CN", "en-US"}));
}

TEST_F(SystemOcrTest, CorruptAndOversizedImagesAreRefusedWithClearErrors) {
  auto engine = platform::make_linux_system_ocr({.tessdata = tessdata_with(dir, {"eng"})});
  const fs::path corrupt = dir / "corrupt.png";
  // The signature is valid, so the file passes for a PNG by its first bytes and fails in the
  // decoding.
  std::ofstream(corrupt, std::ios::binary) << "\x89PNG\r\n\x1a\n this is not an image";
  auto r = system_ocr(*engine, corrupt.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open image: ")) << r.error();

  const fs::path huge = dir / "huge.png";
  write_png_header(huge, 100000, 100000);
  r = system_ocr(*engine, huge.string());
  ASSERT_FALSE(r);
  // The size comes from the header, so the image is refused before memory for its 10,000,000,000
  // pixels is asked for. The limit without max_pixels is 67108864, or 2^26.
  EXPECT_EQ(r.error(), "Failed to open image: the image is 100000 x 100000 pixels, more than the 67108864 allowed");

  r = system_ocr(*engine, (dir / "absent.png").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open image: ")) << r.error();

  // A blank image holds no text.
  const fs::path blank = dir / "blank.png";
  test::render_text_png(blank, 300, 100, {});
  r = system_ocr(*engine, blank.string());
  // Finding no text is a success with an empty result, unlike an image that can't be opened.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->full_text, "");
  EXPECT_TRUE(r->lines.empty());
}

}  // namespace
}  // namespace orbitane::desktop
