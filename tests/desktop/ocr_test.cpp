// The OCR front end: path checks, the helper's answers and the fallback to the system OCR.
#include "desktop/ocr.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/system_ocr.hpp"
#include "platform/sim/system_ocr.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "support/text_image.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every member below is built before the constructor's body runs, so the body can use helper,
// image and sim although they are declared after it. Among the members, the order of declaration
// counts: dir comes before the paths made from it, and runtime comes first so that it is destroyed
// last, after the manager that works on its io().
class OcrTest : public ::testing::Test {
 protected:
  OcrTest() {
    // The manager already holds this path, but the file has to exist only by the first request,
    // which is what starts the helper. The copy gives each test a helper with its own behaviour
    // file and logs.
    fs::copy_file(ORBITANE_FAKE_OCR_HELPER, helper);
    std::ofstream(image) << "not read by the fake helper";
    platform::OcrPage page;
    // One line of two words: joined by a space they read "from system", the text by which the
    // tests recognise an answer that came from the fallback.
    page.lines.push_back({{{.text = "from", .rect = platform::OcrRect{0, 0, 40, 10}},
                           {.text = "system", .rect = platform::OcrRect{50, 0, 60, 10}}}});
    sim->set_page(page);
  }

  // Rewrites the whole behaviour file, so a test can change the helper's answer between requests.
  // The delay of 1000 ms is well above the manager's time-out of 300 ms, so the "late" mode times
  // out.
  void reply(const std::string& line, std::string mode = "reply") const {
    std::ofstream(dir / "fake-helper.json") << Json{{"reply", line}, {"mode", mode}, {"delay_ms", 1000}}.dump();
  }
  Result<OcrResult> recognize(const std::string& path) { return recognize_image(path, *manager, *sim); }
  // The fake helper writes this log when it starts, so a missing file means that no helper process
  // was ever started.
  bool helper_started() const { return fs::exists(dir / "starts.log"); }

  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  test::TempDir dir;
  fs::path helper = dir / "RapidOCR-json.exe";
  fs::path image = dir / "shot.png";
  std::shared_ptr<platform::SimSystemOcr> sim = platform::make_sim_system_ocr();
  // The time-out is short because the "late" case has to wait for it in full.
  std::shared_ptr<ProcessManager> manager = std::make_shared<ProcessManager>(
      runtime.io(), platform::make_linux_processes(), helper, ProcessManagerOptions{.timeout = 300ms});
  test::StdoutCapture out;
};

TEST_F(OcrTest, PathsAreCheckedBeforeTheHelperIsAsked) {
  auto r = recognize((dir / "missing.png").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File not found: " + (dir / "missing.png").string());
  // An empty path gets the same message, with nothing after the colon, and is not resolved to the
  // current folder.
  r = recognize("");
  EXPECT_EQ(r.error(), "File not found: ");
  // A link to a name that is not UTF-8: the file exists, its canonical path cannot be sent.
  const fs::path odd = dir / "caf\xe9.png";
  // A lone byte E9 opens a three-byte UTF-8 sequence, and the dot after it cannot continue one, so
  // the name is not valid UTF-8.
  std::ofstream(odd) << "x";
  // The link's own name is plain ASCII, so the path as given passes; the bad byte appears only
  // once the link is resolved.
  fs::create_symlink(odd, dir / "link.png");
  r = recognize((dir / "link.png").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid path");
  // A bad path is an error of its own and no reason to fall back: neither the helper nor the
  // system OCR is asked.
  EXPECT_FALSE(helper_started());
  EXPECT_TRUE(sim->calls().empty());
}

TEST_F(OcrTest, RelativeAndLinkedPathsReachTheHelperCanonical) {
  // The box is four corners. x runs from 10 to 110, which gives the width of 100 checked below.
  reply(R"({"code":100,"data":[{"box":[[10,20],[110,20],[110,60],[10,60]],"text":"Total","score":0.9}]})");
  fs::create_symlink(image, dir / "alias.png");
  // The path is relative and also ends in a link, so one request covers both kinds of resolving.
  const fs::path relative = fs::relative(dir / "alias.png", fs::current_path());
  auto r = recognize(relative.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->full_text, "Total");
  ASSERT_EQ(r->lines.size(), 1u);
  EXPECT_EQ(r->lines[0].width, 100);
  // The expected path is made canonical too, as the temporary folder may itself lie behind a link.
  const Json expected = {{"image_path", fs::canonical(image).string()}};
  // Comparing the whole log also shows that exactly one request was written, as one compact line
  // with image_path as its only key.
  EXPECT_EQ(test::read_file(dir / "requests.log"), expected.dump() + "\n");
  EXPECT_TRUE(sim->calls().empty());
}

TEST_F(OcrTest, UnusableRepliesFallBackToTheSystemOcr) {
  struct Case {
    std::string reply;
    std::string mode;
    std::string log;
  };
  const std::string unknown = "[OCR] Plugin returned unknown JSON format, falling back to System OCR";
  // The replies with mode "reply" are all valid JSON but no usable result: another code, 100.0
  // where the integer 100 is wanted, a box whose corner has one number, a repeated key, and an
  // array at the top. In the last three cases no reply arrives in time or at all, so the log names
  // the request's error instead.
  const Case cases[] = {
      {R"({"code":101})", "reply", unknown},
      {R"({"code":100.0,"data":[]})", "reply", unknown},
      {R"({"code":100,"data":[{"box":[[1]],"text":"a","score":1}]})", "reply", unknown},
      {R"({"full_text":"x","full_text":"y","lines":[]})", "reply", unknown},
      {R"([1,2,3])", "reply", unknown},
      {R"({"code":100,"data":[]})", "late",
       "[OCR] Plugin execution failed: Request timed out, falling back to System OCR"},
      {"", "invalid_utf8", "[OCR] Plugin execution failed: Channel closed (process likely crashed), falling back to System OCR"},
      {"", "exit", "[OCR] Plugin execution failed: Channel closed (process likely crashed), falling back to System OCR"},
  };
  for (const auto& c : cases) {
    reply(c.reply, c.mode);
    // Several cases share a log line and all share one sim, so each case checks an increase of
    // one, not a total.
    const std::size_t before = sim->calls().size(), logged = out.count(c.log);
    auto r = recognize(image.string());
    ASSERT_TRUE(r) << c.reply << ": " << r.error();
    EXPECT_EQ(r->full_text, "from system") << c.reply;
    EXPECT_EQ(sim->calls().size(), before + 1) << c.reply;
    EXPECT_EQ(out.count(c.log), logged + 1) << c.reply << " " << c.mode;
  }
  // The fallback gets the canonical path as well, along with a language.
  EXPECT_EQ(sim->calls().back(), "recognize " + fs::canonical(image).string() + " en-US");
  // The system OCR's own failure is the answer.
  reply(R"({"code":101})");
  // With both readers failing, the error that comes back is the second one's; the helper's
  // unusable reply shows only in the log.
  sim->set_failure("recognize", "No OCR language");
  auto r = recognize(image.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No OCR language");
}

TEST_F(OcrTest, AnOcrResultFromTheHelperIsTakenAsItIs) {
  // This reply has the shape of a finished result, with no code or data, so it takes another way
  // than the replies with boxes.
  reply(R"({"full_text":"  kept  ","lines":[{"text":" a ","x":1,"y":2,"width":3,"height":4}],"extra":1})");
  auto r = recognize(image.string());
  ASSERT_TRUE(r) << r.error();
  // The spaces around both texts survive, the unknown key "extra" is dropped, and the whole
  // numbers come back as floating point: 1 becomes 1.0.
  EXPECT_EQ(to_compact(to_json(*r)), R"({"full_text":"  kept  ","lines":[{"text":" a ","x":1.0,"y":2.0,"width":3.0,"height":4.0}]})");
  // The command's form, answering later on the runtime.
  std::promise<Result<Answer>> answered;
  // The callback refers to a local promise, so the test has to wait on its future before that
  // promise goes out of scope.
  perform_ocr(image.string(), manager, sim, runtime, [&](Result<Answer> a) { answered.set_value(std::move(a)); });
  auto text = answered.get_future().get();
  ASSERT_TRUE(text);
  // The plain command answers with the text alone. Dumped as JSON it is a string, hence the quotes
  // around it.
  EXPECT_EQ(text->dump(), R"("  kept  ")");
  EXPECT_TRUE(sim->calls().empty());
  // Its fallback runs on the blocking pool once the helper's lock is free again.
  reply(R"({"code":101})");
  std::promise<Result<Answer>> structured;
  perform_ocr_structured(image.string(), manager, sim, runtime,
                         [&](Result<Answer> a) { structured.set_value(std::move(a)); });
  auto r2 = structured.get_future().get();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_TRUE(r2->ordered());
  // The structured command answers with the whole result as an object, so the text is read by its
  // key.
  EXPECT_EQ(r2->json()["full_text"], "from system");
  EXPECT_EQ(sim->calls().size(), 1u);
  // Taking the lock again proves that the fallback did not leave it held. The wait is bounded so
  // that a held lock fails the test instead of hanging it.
  auto lock = manager->mutex().lock();
  EXPECT_EQ(lock.wait_for(1s), std::future_status::ready);
}

// The shipped helper on the real system OCR: the main path, end to end.
TEST(OcrHelperProgram, ReadsTextThroughTheHelperProtocol) {
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  test::TempDir dir;
  const fs::path png = dir / "text.png";
  // The returned boxes say where the drawn text lies in the picture and are the measure for the
  // recognised lines below, in the same order.
  auto ink = test::render_text_png(png, 800, 160,
                                   {{.text = "Quarterly report", .x = 30, .y = 20, .pixels = 36},
                                    {.text = "Revenue 4512", .x = 30, .y = 90, .pixels = 36}});
  // A generous time-out: the first request loads the language models, on a machine that may be busy.
  ProcessManager manager{runtime.io(), platform::make_linux_processes(), ORBITANE_OCR_HELPER, ProcessManagerOptions{.timeout = 120s}};
  auto sim = platform::make_sim_system_ocr();
  test::StdoutCapture out;
  // The second pass has to be answered by the helper the first one started; the count of start
  // messages after the loop checks this.
  for (int i = 0; i < 2; ++i) {
    auto r = recognize_image(png.string(), manager, *sim);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->full_text, "Quarterly report\nRevenue 4512");
    ASSERT_EQ(r->lines.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      // Recognition need not hit the exact pixel. Sizes get a wider margin than positions, since
      // an error at either edge adds to them.
      EXPECT_NEAR(r->lines[k].x, ink[k].x, 4);
      EXPECT_NEAR(r->lines[k].y, ink[k].y, 4);
      EXPECT_NEAR(r->lines[k].width, ink[k].width, 6);
      EXPECT_NEAR(r->lines[k].height, ink[k].height, 6);
    }
  }
  EXPECT_TRUE(sim->calls().empty());  // no fallback
  EXPECT_EQ(out.count("[ProcessManager] Starting plugin: "), 1u);

  // An image the helper cannot read: its failure reply falls back to the system OCR.
  const fs::path corrupt = dir / "corrupt.png";
  std::ofstream(corrupt) << "garbage";
  auto r = recognize_image(corrupt.string(), manager, *sim);
  ASSERT_TRUE(r) << r.error();
  // Exactly one call, as the two good reads before made none. No page was set on this sim, so only
  // the call and the success are checked, not a text.
  EXPECT_EQ(sim->calls().size(), 1u);
}

// Chinese on a machine whatever its language: the helper reads it as Chinese.
TEST(OcrHelperProgram, ReadsChineseInAnyLocale) {
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  test::TempDir dir;
  const fs::path png = dir / "chinese.png";
  test::render_text_png(png, 600, 120, {{.text = "数据库 向量", .x = 30, .y = 30, .font = "WenQuanYi Micro Hei", .pixels = 40}});
  auto sim = platform::make_sim_system_ocr();
  for (const char* lang : {"zh_CN.UTF-8", "C.UTF-8", "en_US.UTF-8"}) {
    // Made anew in each pass, so that one language's settings are undone before the next are
    // applied.
    test::ScopedEnv env;
    env.set("LANG", lang);
    // These variables take precedence over LANG for messages or for every category. Left set, they
    // would hide the language under test.
    env.unset("LANGUAGE");
    env.unset("LC_ALL");
    env.unset("LC_MESSAGES");
    // A process gets its environment when it starts, so each language needs a manager, and with it
    // a helper, of its own. One shared helper would keep the first language throughout.
    ProcessManager manager{runtime.io(), platform::make_linux_processes(), ORBITANE_OCR_HELPER,
                           ProcessManagerOptions{.timeout = 120s}};
    auto r = recognize_image(png.string(), manager, *sim);
    ASSERT_TRUE(r) << r.error();
    std::string text = r->full_text;
    // The drawn text has a space in the middle, and recognition may put others between the
    // characters. Only the characters and their order are compared.
    std::erase(text, ' ');
    EXPECT_EQ(text, "数据库向量") << lang << ": " << r->full_text;
    EXPECT_EQ(r->lines.size(), 1u) << lang;
  }
  // Checked once for all three languages: a single fallback in any pass would show here.
  EXPECT_TRUE(sim->calls().empty());
}

// Ink that is not type (a bar here) gives no line of its own, blank or otherwise.
TEST(OcrHelperProgram, GraphicsGiveNoBlankLines) {
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  test::TempDir dir;
  const fs::path png = dir / "bar.png";
  // The first text mixes Latin and Chinese, and the second is five full blocks, which join into
  // one solid bar.
  test::render_text_png(png, 700, 200,
                        {{.text = "Hello 数据", .x = 20, .y = 10, .font = "WenQuanYi Micro Hei", .pixels = 30},
                         {.text = "█████", .x = 20, .y = 80, .pixels = 90}});
  ProcessManager manager{runtime.io(), platform::make_linux_processes(), ORBITANE_OCR_HELPER, ProcessManagerOptions{.timeout = 120s}};
  auto sim = platform::make_sim_system_ocr();
  auto r = recognize_image(png.string(), manager, *sim);
  ASSERT_TRUE(r) << r.error();
  // This has to stop the test on failure, because the next check reads the first line.
  ASSERT_EQ(r->lines.size(), 1u) << r->full_text;
  EXPECT_EQ(r->lines[0].text, "Hello 数据");
  EXPECT_EQ(r->full_text, "Hello 数据");
  EXPECT_TRUE(sim->calls().empty());
}

}  // namespace
}  // namespace orbitane::desktop
