// The scraping skill against the real Chromium, on pages served on loopback: results by value,
// failures at each step, hostile pages, the OCR fallback on the real tesseract, and no browser
// process left behind on any path.
#include "desktop/browser_scrape.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/system_ocr.hpp"
#include "platform/sim/system_ocr.hpp"
#include "support/fault_server.hpp"
#include "support/proc_files.hpp"
#include "support/silent_listener.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"
#include "support/timing.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pids of the processes whose command line names `text` (every process of a browser names
// its profile folder).
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> out;
  for (pid_t pid : test::listed_pids()) {
    // The match is a plain substring of the whole command line, so a text that is the beginning of
    // another folder's path finds that folder's processes too. Callers pass paths of temp folders
    // of their own.
    if (test::proc_file(pid, "cmdline").find(text) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The processes of processes_naming still there after `limit`: a process killed a moment ago may
// take a little while to go.
std::vector<pid_t> left_after(const std::string& text, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the limit right even when the system time is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pids = processes_naming(text);
  // One look is made before the clock is read, so a limit of zero still gives a true answer. The
  // loop ends at the first empty look; at the deadline the pids of the last look are returned, and
  // a failed comparison prints them.
  while (!pids.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    pids = processes_naming(text);
  }
  return pids;
}

// Holds a response until the test ends.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    // The predicate covers both orders: a response that comes after open() goes straight through,
    // and a spurious wakeup goes back to sleep.
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    {
      // The flag changes under the mutex, or a waiter that had just found it false could miss the
      // notification and sleep on. The lock is given up before notifying, so that the woken
      // threads need not wait for it.
      std::lock_guard lk(mu_);
      open_ = true;
    }
    // Several responses may be held at the same time, and one open() has to release them all.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void html(httplib::Response& res, std::string body) { res.set_content(std::move(body), "text/html; charset=utf-8"); }

// Each test has its own server, settings and parent folder for browser profiles. The path of that
// folder is what tells the browsers of this test from those of another test process, so the
// settings must keep pointing at it.
class BrowserScrape : public ::testing::Test {
 protected:
  BrowserScrape() {
    settings_.profile_parent = profiles_.path();
    // The limits stretch by the same factor on slow builds. Those for navigation and script are
    // short because some tests run into them on purpose and wait them out in full.
    settings_.idle_timeout = 20s * test::kSlowdown;
    settings_.navigation_timeout = 4s * test::kSlowdown;
    settings_.script_timeout = 2s * test::kSlowdown;
    server_.handle("/page", [](const httplib::Request&, httplib::Response& res, int) {
      html(res, "<html><head><title>Hello page</title></head><body><ul><li>one</li><li>two</li></ul></body></html>");
    });
    // Large dark letters on white, in a named font, give the real OCR engine a picture it can read
    // without doubt.
    server_.handle("/text", [](const httplib::Request&, httplib::Response& res, int) {
      html(res,
           "<html><body style=\"margin:40px;background:#fff;color:#000;font:56px 'DejaVu Sans'\">"
           "<p>QUICK BROWN FOX</p></body></html>");
    });
    // Nothing to read here: the real engine gives an empty text, and tests with the scripted
    // engine take their text from it, not from the page.
    server_.handle("/blank", [](const httplib::Request&, httplib::Response& res, int) {
      html(res, "<html><body style=\"background:#fff\"></body></html>");
    });
    server_.handle("/huge", [](const httplib::Request&, httplib::Response& res, int) {
      std::string body = "<html><body><ul>";
      for (int i = 0; i < 10'000; ++i) body += "<li>item " + std::to_string(i) + "</li>";
      html(res, body + "</ul></body></html>");
    });
    // Both dialogs open while the head is being parsed and hold the parser until they are
    // answered, so the body is reached only if something dismisses them.
    server_.handle("/dialogs", [](const httplib::Request&, httplib::Response& res, int) {
      html(res, "<html><head><title>dialogs</title><script>alert('hi'); confirm('sure?')</script></head>"
                "<body>after</body></html>");
    });
    // The image is the response that never ends, so the page's load event does not come while the
    // gate is shut; the document itself is complete.
    server_.handle("/hung-image", [](const httplib::Request&, httplib::Response& res, int) {
      html(res, "<html><head><title>image</title></head><body>text<img src=\"/stall\"></body></html>");
    });
    server_.handle("/file.bin", [](const httplib::Request&, httplib::Response& res, int) {
      // This header makes the browser treat the answer as a download instead of a page to show.
      res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
      res.set_content(std::string(100'000, 'x'), "application/octet-stream");
    });
    // The document arrives in two parts, a while apart.
    server_.handle("/slow", [](const httplib::Request&, httplib::Response& res, int) {
      // The provider is called again and again with the number of bytes sent so far. Offset 0
      // marks the first call; returning true asks for another.
      res.set_chunked_content_provider("text/html", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string head = "<html><head><title>slow</title></head><body>first";
          sink.write(head.data(), head.size());
          return true;
        }
        // The pause stays well under the navigation limit of 4 s, so a wait for the whole document
        // succeeds while a script run too early would see just "first".
        std::this_thread::sleep_for(1500ms);
        std::string rest = " second</body></html>";
        sink.write(rest.data(), rest.size());
        // Without done() the provider would be called once more and send the second part again.
        sink.done();
        return true;
      });
    });
    // The document starts and never ends.
    server_.handle("/stall", [this](const httplib::Request&, httplib::Response& res, int) {
      res.set_chunked_content_provider("text/html", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string head = "<html><head><title>stall</title></head><body>never ends";
          sink.write(head.data(), head.size());
          return true;
        }
        // The server's thread sleeps here with the connection open, so the browser sees a document
        // still on its way. Once the gate opens, false breaks the response off.
        gate_.wait();
        return false;
      });
    });
  }
  // Handlers may still be held in the gate. They have to be let go before the members are
  // destroyed, or the server would go down with threads asleep in its responses.
  ~BrowserScrape() override { gate_.open(); }

  // This runs before the destructor opens the gate, so a stalled page is still stalled here: the
  // browser must have been ended by the call itself, not by its page finishing.
  void TearDown() override {
    // The call has returned: nothing of any browser it started may be left.
    EXPECT_EQ(left_after(profiles_.path().string()), std::vector<pid_t>{});
    // Looked at after the processes are gone, since a browser still running could write to its
    // profile again. Each call has to remove the profile folder it made.
    EXPECT_TRUE(fs::is_empty(profiles_.path()));
  }

  Result<Json> scrape(const std::string& url, const std::string& script, bool fallback = false) {
    return browser_scrape(*processes_, *ocr_, settings_, url, script, fallback);
  }
  // For tests that script the OCR engine: the fallback is on, since without it the engine would
  // not be asked.
  Result<Json> scrape_with(platform::SystemOcr& ocr, const std::string& url, const std::string& script) {
    return browser_scrape(*processes_, ocr, settings_, url, script, true);
  }

  // Declared before the server on purpose: members are destroyed in reverse order, so the gate
  // outlives the handlers that refer to it.
  Gate gate_;
  test::TempDir profiles_;
  test::FaultServer server_;
  BrowserSettings settings_;
  std::shared_ptr<platform::Processes> processes_ = platform::make_linux_processes();
  std::shared_ptr<platform::SystemOcr> ocr_ = platform::make_linux_system_ocr();
};

TEST_F(BrowserScrape, ScriptResultsComeBackAsTheirJsonValues) {
  // Checked first, so that a machine without a browser gives one clear failure instead of one for
  // each script.
  ASSERT_TRUE(browsers::find_browser(std::nullopt, settings_.candidates)) << "no Chromium installed (scripts/setup)";
  struct Case {
    std::string script;
    Json expected;
  };
  // At the top level, values without a JSON form and null itself become an empty object, while a
  // null inside a list stays null. The string with a zero byte needs its length given, as a plain
  // literal would end at "a". Half a surrogate pair comes back as U+FFFD, a whole pair as one
  // four-byte character.
  const std::vector<Case> cases = {
      {"document.title", "Hello page"},
      {"[...document.querySelectorAll('li')].map(e => e.textContent)", Json{"one", "two"}},
      {"({n: 42.5, ok: true, list: [null, 'x']})", Json{{"list", {nullptr, "x"}}, {"n", 42.5}, {"ok", true}}},
      {"undefined", Json::object()},
      {"null", Json::object()},
      {"NaN", Json::object()},
      {"-1/0", Json::object()},
      {"new Promise(r => r(1))", Json::object()},  // not awaited: the promise itself, which has no fields
      {"'a\\u0000b'", std::string("a\0b", 3)},
      {"'cut \\ud83d here'", "cut \xEF\xBF\xBD here"},  // half an emoji
      {"'\\ud83d\\ude00 ok'", "\xF0\x9F\x98\x80 ok"},
  };
  // A few at a time: every call starts a browser of its own.
  for (std::size_t first = 0; first < cases.size(); first += 4) {
    // A future from std::async waits for its call when destroyed. If an assertion leaves the test
    // early, the calls still running therefore end before the cases and the fixture they refer to.
    std::vector<std::future<Result<Json>>> answers;
    // The eleven cases run as 0 to 3, 4 to 7 and 8 to 10; the minimum keeps the last group inside
    // the list.
    for (std::size_t i = first; i < std::min(cases.size(), first + 4); ++i) {
      // The index is captured by value because the loop changes it while the threads run;
      // everything else outlives them.
      answers.push_back(std::async(std::launch::async, [&, i] { return scrape(server_.url("/page"), cases[i].script); }));
    }
    for (std::size_t i = first; i < std::min(cases.size(), first + 4); ++i) {
      auto r = answers[i - first].get();
      ASSERT_TRUE(r) << cases[i].script << ": " << r.error();
      EXPECT_EQ(*r, cases[i].expected) << cases[i].script;
    }
  }
}

TEST_F(BrowserScrape, ProgressLinesAndScriptFailuresWithoutFallback) {
  // The capture gathers the output of the whole test. The counts of exactly one must therefore be
  // checked before the further scrapes below print the same lines again.
  test::StdoutCapture out;
  auto thrown = scrape(server_.url("/page"), "throw new Error('boom')");
  ASSERT_FALSE(thrown);
  // Just the beginning is compared, as the browser's description of an Error object may go on with
  // a stack.
  EXPECT_TRUE(thrown.error().starts_with("Script execution failed: Uncaught Error: boom")) << thrown.error();
  EXPECT_EQ(out.count("[Browser] Starting scrape for: \"" + server_.url("/page") + "\""), 1u);
  EXPECT_EQ(out.count("[Browser] Executing script..."), 1u);
  EXPECT_EQ(out.count("[Browser] Error: \"Script execution failed: Uncaught Error: boom"), 1u);
  EXPECT_EQ(out.count("[Browser] Attempting OCR fallback..."), 0u);

  struct Case {
    std::string script;
    std::string error;
  };
  // Each script fails at another point: when parsed, when its value is turned into JSON (window
  // refers to itself), at the script time limit, and when the answer is read. The last expects the
  // common prefix alone, so the wording after it is left open.
  const Case cases[] = {
      {"syntax error(", "Script execution failed: Uncaught SyntaxError: Unexpected identifier 'error'"},
      {"window", "Script execution failed: Object reference chain is too long"},
      {"while (true) {}", "Script execution failed: Execution was terminated"},
      // Deeper than any answer is read.
      {"(() => { let a = []; for (let i = 0; i < 600; ++i) a = [a]; return a; })()", "Script execution failed: "},
  };
  for (const auto& c : cases) {
    auto r = scrape(server_.url("/page"), c.script);
    // The streamed text is evaluated only if the assertion fails, which is when there is a value
    // to print.
    ASSERT_FALSE(r) << c.script << ": " << to_compact(*r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.script << ": " << r.error();
  }
  EXPECT_EQ(out.count("[Browser] Script success"), 0u);
}

TEST_F(BrowserScrape, FailedScriptFallsBackToTheScreenshotsText) {
  test::StdoutCapture out;
  // The page loads and the script then fails, the one situation the fallback is for. The call
  // counts as a success, and the script's error travels inside the answer.
  auto r = scrape(server_.url("/text"), "window", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_compact(*r).find("{\"content\":"), 0u) << *r;  // keys in the order content, original_error, type
  EXPECT_EQ((*r)["type"], "ocr_fallback");
  EXPECT_EQ((*r)["original_error"], "Script execution failed: Object reference chain is too long");
  // Searched for, not compared, so that stray marks or line breaks from the engine do not matter.
  EXPECT_NE((*r)["content"].get<std::string>().find("QUICK BROWN FOX"), std::string::npos) << *r;
  EXPECT_EQ(out.count("[Browser] Attempting OCR fallback..."), 1u);

  // A thrown exception is a failed script too.
  auto thrown = scrape(server_.url("/blank"), "throw 'nope'", true);
  ASSERT_TRUE(thrown) << thrown.error();
  // A picture without text is an empty answer, not an OCR failure.
  EXPECT_EQ((*thrown)["content"], "");
  // A thrown string is reported as it is, without the "Error:" that an Error object brings.
  EXPECT_EQ((*thrown)["original_error"], "Script execution failed: Uncaught nope");
}

TEST_F(BrowserScrape, OcrOfTheScreenshotInMemory) {
  platform::SimSystemOcr sim;
  sim.set_supported({"zh-Hans"});
  // Two words on one line, from x 0 to 40 and from 60 to 100, come back joined by one space.
  sim.set_page({.scale = 1.0, .lines = {{.words = {{.text = "read", .rect = platform::OcrRect{0, 0, 40, 10}},
                                                   {.text = "text", .rect = platform::OcrRect{60, 0, 40, 10}}}}}});
  auto r = scrape_with(sim, server_.url("/blank"), "window");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"], "read text");
  ASSERT_EQ(sim.calls().size(), 1u);
  // The screenshot reaches the engine as encoded bytes, without a file in between.
  EXPECT_TRUE(sim.calls()[0].starts_with("recognize_encoded ")) << sim.calls()[0];
  EXPECT_TRUE(sim.calls()[0].ends_with(" zh-Hans")) << sim.calls()[0];

  // Without the zh-Hans data the profile languages are used; with none of those either, the
  // engine's own text.
  sim.set_supported({});
  // The profile has a language, but the engine supports none, so this choice fails as well.
  sim.set_profile_languages({"fr-FR"});
  auto none = scrape_with(sim, server_.url("/blank"), "window");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Script failed (Script execution failed: Object reference chain is too long) AND OCR failed: "
            "No OCR language is installed for the user profile languages");
  // The record ends in "-" where a language would stand: the engine was called without one. The
  // list grows with each scrape, hence the last entry.
  EXPECT_TRUE(sim.calls().back().ends_with(" -")) << sim.calls().back();

  // The language is given back first, so that the error can come from the engine alone and not
  // from the missing language.
  sim.set_supported({"zh-Hans"});
  sim.set_failure("recognize", "engine broke");
  auto broke = scrape_with(sim, server_.url("/blank"), "window");
  ASSERT_FALSE(broke);
  EXPECT_TRUE(broke.error().ends_with(") AND OCR failed: engine broke")) << broke.error();
}

// With the fallback on, too: a page that cannot be had is no case for reading its picture.
TEST_F(BrowserScrape, UnreachableAndNeverLoadingPagesFailAtNavigationOrWait) {
  test::SilentListener silent;
  settings_.navigation_timeout = 3s * test::kSlowdown;
  // The expected messages quote the limit, so this text has to be made after the setting is
  // changed.
  const std::string limit = duration_text(settings_.navigation_timeout);
  struct Case {
    std::string url;
    std::string error;
  };
  // A closed port refuses at once, and a silent one uses up the navigation limit. The stalled page
  // does answer, so its navigation succeeds and the wait for the rest of the document fails. The
  // last address is turned down by the browser itself.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", "Navigation failed: net::ERR_CONNECTION_REFUSED"},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", "Navigation failed: no answer from the browser within " + limit},
      {server_.url("/stall"), "Wait failed: the page did not finish loading within " + limit},
      {"not a url", "Navigation failed: Cannot navigate to invalid URL"},
  };
  for (const auto& c : cases) {
    auto r = scrape(c.url, "document.title", true);
    ASSERT_FALSE(r) << c.url << ": " << to_compact(*r);
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
}

TEST_F(BrowserScrape, DialogsAreDismissedAndDownloadsRefused) {
  auto r = scrape(server_.url("/dialogs"), "[document.body.textContent, prompt('name?'), confirm('again?')]");
  ASSERT_TRUE(r) << r.error();
  // Dismissing gives null for prompt and false for confirm, as if the user had pressed Cancel. The
  // text "after" shows that the two dialogs in the head were dismissed too.
  EXPECT_EQ(*r, (Json{"after", nullptr, false}));

  // The script could not fail by itself, so the error has to come from the navigation.
  auto download = scrape(server_.url("/file.bin"), "1");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "Navigation failed: net::ERR_ABORTED");
}

TEST_F(BrowserScrape, SlowPagesAreWaitedFor) {
  auto slow = scrape(server_.url("/slow"), "document.body.textContent");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(*slow, "first second");  // the whole document, not the part that came first
  // A picture that never arrives does not hold the page up.
  auto image = scrape(server_.url("/hung-image"), "document.title");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, "image");
}

TEST_F(BrowserScrape, HugePageAndAnswerLargerThanAllowed) {
  settings_.navigation_timeout = 20s * test::kSlowdown;  // a busy machine lays out a large page slowly

  // The page is large but the answer is one number: the size of the page alone is no obstacle.
  auto count = scrape(server_.url("/huge"), "document.querySelectorAll('li').length");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 10'000);

  // An answer beyond the largest message is refused, not held.
  settings_.max_message = std::size_t{64} << 10;
  auto texts = scrape(server_.url("/huge"), "[...document.querySelectorAll('li')].map(e => e.textContent)");
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error(), "Script execution failed: the browser's answer is larger than 65536 bytes");
}

TEST_F(BrowserScrape, BrowserThatCannotStartOrNeverAnswers) {
  test::TempDir dir;
  const fs::path ends = dir / "ends-at-once";
  // What the script writes to stderr before it ends is expected back in the error, as the cause of
  // the failed start.
  std::ofstream(ends) << "#!/bin/sh\necho 'cannot open the display' >&2\nexit 3\n";
  const fs::path mute = dir / "never-answers";
  // Its children must end with it. Its sleeper lives in this test's own folder, so that the
  // search below finds no one else's (another test process may run this case at the same time).
  fs::copy_file("/bin/sleep", dir / "sleeper");
  // The script finds the sleeper beside itself, so the child's command line names this folder too.
  // Both would run far longer than the test if closing ended just the process that was started.
  std::ofstream(mute) << "#!/bin/sh\n\"$(dirname \"$0\")/sleeper\" 300 &\nwhile :; do sleep 1; done\n";
  // The streams above were temporaries and are closed by now. Linux refuses to run a file that is
  // still open for writing.
  fs::permissions(ends, fs::perms::owner_all);
  fs::permissions(mute, fs::perms::owner_all);

  struct Case {
    std::optional<fs::path> browser;
    std::vector<std::string> candidates;
    std::string error;
  };
  // A browser given by path is used as it is; without one the candidates are searched. The first
  // two cases fail before any process starts, the third ends early, and the fourth runs into the
  // limit.
  const Case cases[] = {
      {dir / "absent", {}, "Failed to launch browser: " + (dir / "absent").string() + " is not an executable file"},
      {std::nullopt, {"no-such-browser-here"},
       "Failed to launch browser: no Chromium-family browser was found (looked for: no-such-browser-here)"},
      {ends, {}, "Failed to launch browser: the browser ended before it answered: cannot open the display"},
      {mute, {}, "Failed to launch browser: no answer from the browser within 1500 ms"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that nothing set for one reaches the next.
    BrowserSettings s = settings_;
    s.browser = c.browser;
    s.candidates = c.candidates;
    // Not stretched on slow builds, because the expected message contains this very number.
    s.idle_timeout = 1500ms;
    auto r = browser_scrape(*processes_, *ocr_, s, server_.url("/page"), "1", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The sleeper's command line holds this folder but not the profile folder, so the check in
  // TearDown would miss it.
  EXPECT_EQ(left_after(dir.path().string()), std::vector<pid_t>{});
}

TEST(HeadlessBrowser, CloseEndsEveryProcessOfTheBrowser) {
  test::TempDir profiles;
  BrowserSettings s;
  s.profile_parent = profiles.path();
  auto processes = platform::make_linux_processes();
  auto browser = HeadlessBrowser::launch(*processes, s);
  ASSERT_TRUE(browser) << browser.error();
  const fs::path profile = (*browser)->profile();
  EXPECT_EQ(profile.parent_path(), profiles.path());
  // The renderer of a page, the zygotes, the network service...
  auto tab = (*browser)->devtools().call("Target.createTarget", Json{{"url", "about:blank"}}, "", 10s);
  ASSERT_TRUE(tab) << tab.error();
  // Taken while the browser runs, to prove that the search finds its processes. Without that, the
  // empty result after closing would show nothing.
  const auto pids = processes_naming(profile.string());
  EXPECT_GT(pids.size(), 2u);
  EXPECT_NE(std::find(pids.begin(), pids.end(), (*browser)->pid()), pids.end());
  (*browser)->close();
  EXPECT_EQ(left_after(profile.string()), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(profile));
  (*browser)->close();  // once only
}

TEST(SystemOcrBase64, DecodesAndReadsAnImageHeldInMemory) {
  test::TempDir dir;
  test::render_text_png(dir / "t.png", 900, 160, {{.text = "Plain words here", .x = 30, .y = 40, .pixels = 48}});
  std::ifstream in(dir / "t.png", std::ios::binary);
  // Stream buffer iterators copy the bytes as they are, without skipping whitespace. The extra
  // parentheses keep the line from being read as a function declaration.
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  auto ocr = platform::make_linux_system_ocr();
  auto text = system_ocr_base64(*ocr, base64::encode(png));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Plain words here");

  auto bad = system_ocr_base64(*ocr, "abc");  // no padding
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Base64 decode failed: ")) << bad.error();
  // Valid Base64 of bytes that are no picture: decoding succeeds and the next step, opening the
  // image, is the one to fail.
  auto not_image = system_ocr_base64(*ocr, base64::encode("plain text, no picture"));
  ASSERT_FALSE(not_image);
  EXPECT_TRUE(not_image.error().starts_with("Failed to open image: ")) << not_image.error();
}

}  // namespace
}  // namespace orbitane::desktop
