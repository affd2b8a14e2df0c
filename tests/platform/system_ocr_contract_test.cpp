// The system OCR's contract (platform/system_ocr.hpp), held by tesseract with the installed data
// and by the scripted engine alike: the languages it can read, images it cannot open refused with
// the decoder's text, the words of an image read from a file or from memory (never enlarged).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/system_ocr.hpp"
#include "platform/sim/system_ocr.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"

namespace orbitane::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(const OcrPage& page) {
  std::vector<std::string> words;
  for (const auto& line : page.lines) {
    for (const auto& w : line.words) words.push_back(w.text);
  }
  return words;
}

// English is installed, the profile asks for it; the page is what the image says.
struct SimKind {
  std::shared_ptr<SystemOcr> make() {
    auto sim = make_sim_system_ocr();
    OcrPage page;
    page.lines.push_back({{{.text = "HELLO", .confidence = 90}, {.text = "WORLD", .confidence = 90}}});
    sim->set_page(page);
    return sim;
  }
};

struct LinuxKind {
  std::shared_ptr<SystemOcr> make() { return make_linux_system_ocr({.profile_languages = "en_US"}); }
};

template <class Kind>
class SystemOcrContract : public ::testing::Test {
 protected:
  Kind kind_;
  std::shared_ptr<SystemOcr> ocr_ = kind_.make();
  test::TempDir dir_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(SystemOcrContract, Kinds);

TYPED_TEST(SystemOcrContract, ALanguageWithoutDataIsRefusedAndWhatCannotBeOpenedToo) {
  SystemOcr& ocr = *this->ocr_;
  EXPECT_TRUE(ocr.is_language_supported("en-US"));
  EXPECT_FALSE(ocr.is_language_supported("tlh-XX"));
  EXPECT_FALSE(ocr.is_language_supported(""));
  EXPECT_EQ(ocr.profile_languages(), std::vector<std::string>{"en-US"});
  const fs::path missing = this->dir_ / "missing.png";
  auto unsupported = ocr.recognize_file(missing, "tlh-XX");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "The OCR language tlh-XX is not installed");
  auto gone = ocr.recognize_file(missing, "en-US");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to open image: " + missing.string() + ": No such file or directory");
  auto empty = ocr.recognize_encoded("", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Failed to open image: the image is empty");
}

TYPED_TEST(SystemOcrContract, ReadsTheWordsOfAFileAndOfBytesInMemory) {
  SystemOcr& ocr = *this->ocr_;
  const fs::path png = this->dir_ / "text.png";
  test::render_text_png(png, 360, 80, {{.text = "HELLO WORLD", .x = 20, .y = 20, .pixels = 32}});
  auto file = ocr.recognize_file(png, "en-US");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(words_of(*file), (std::vector<std::string>{"HELLO", "WORLD"}));
  std::ifstream in(png, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto memory = ocr.recognize_encoded(bytes.str(), "");
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(memory->scale, 1.0);
  EXPECT_EQ(words_of(*memory), (std::vector<std::string>{"HELLO", "WORLD"}));
}

}  // namespace
}  // namespace orbitane::platform
