/*
 * Runs fetch_rendered_html and find_browser against shell scripts that play the browser and, where
 * chromium is installed, against the real one. A script is written into the test's temporary
 * folder, and several leave files beside themselves that the test reads to learn whether they ran
 * and what they were given. with() puts a marker unique to the test into the child's environment,
 * and none_left() searches /proc for it to show that no process outlived the call. Error texts are
 * compared word for word, so a reworded message in the renderer needs the same change here.
 */
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "platform/linux/process.hpp"
#include "sessions/rendered_html.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::sessions {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built on the first call and kept until the program ends, so the tests share one launcher.
platform::Processes& processes() {
  static auto p = platform::make_linux_processes();
  return *p;
}

const std::string kNoBrowser =
    "未找到 Edge 或 Chrome 浏览器，无法进行 headless 渲染。请确保系统已安装 Microsoft Edge 或 Google Chrome。";

// Reads to the end of the stream rather than by file size, because files in /proc report a size of
// zero. A file that cannot be opened gives an empty string; processes_marked needs that, since a
// process may end between being listed and being read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processes whose environment carries `marker` (everything a browser started inherits it).
std::vector<int> processes_marked(const std::string& marker) {
  std::vector<int> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only names made of digits are process ids. An entry such as "self" would make std::stoi
    // throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The variables are separated by NUL bytes. They stay in the std::string, so find() searches
    // the whole environment and not just the first variable.
    std::string env = read_file(e.path() / "environ");
    if (env.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits a little for killed processes to be reaped by whoever owns them.
bool none_left(const std::string& marker) {
  // Up to 100 rounds of 20 ms, so about two seconds before a surviving process counts as a
  // failure.
  for (int i = 0; i < 100; ++i) {
    if (processes_marked(marker).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so scripts, the files they write and the marker
// are not carried from one test to the next.
class RenderTest : public ::testing::Test {
 protected:
  // A stand-in browser: a shell script run with the browser's arguments.
  fs::path fake_browser(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement. That has to happen before the
    // script is run, as Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  RenderSettings with(const fs::path& browser) {
    RenderSettings s;
    s.browser = browser;
    s.env = {{"ORBITANE_RENDER_MARK", marker_}, {"HOME", dir_.path().string()}};
    return s;
  }

  test::TempDir dir_;
  // Random, so that two runs of the tests on one machine do not count each other's processes.
  const std::string marker_ = "render-" + uuid_v4();
};

TEST_F(RenderTest, RefusesAddressesThatAreNotWeb) {
  // The script leaves a file called "started" when it runs. Its absence after the loop proves that
  // the addresses were refused before a process was launched, not merely that the call failed.
  auto browser = fake_browser("b", "echo started > \"$(dirname \"$0\")/started\"; echo '<html></html>'");
  for (const std::string& url : std::vector<std::string>{"--dump-dom", "file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "",
                          std::string("http://a\0--flag", 15), " http://x"}) {
    EXPECT_FALSE(fetch_rendered_html(processes(), url, 5, with(browser))) << url;
  }
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  // The same script succeeds here, so the refusals above came from the addresses. It also shows
  // that the scheme is matched without regard to case.
  EXPECT_TRUE(fetch_rendered_html(processes(), "HTTPS://example.invalid/", 5, with(browser)));
}

TEST_F(RenderTest, FindsTheBrowser) {
  RenderSettings s;
  s.browser = dir_ / "missing";
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 5, s), fail_text(kNoBrowser));
  auto edge = fake_browser("edge", "true");
  auto chrome = fake_browser("chrome", "true");
  RenderSettings listed;
  // Order is preference: the missing entry is passed over and edge wins because it stands before
  // chrome.
  listed.candidates = {(dir_ / "nothing").string(), edge.string(), chrome.string()};
  EXPECT_EQ(find_browser(listed), edge);
  listed.candidates = {"no-such-browser-anywhere", "sh"};  // bare names come from PATH
  auto sh = find_browser(listed);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->filename(), "sh");
  listed.candidates = {"no-such-browser-anywhere"};
  EXPECT_EQ(find_browser(listed), std::nullopt);
}

TEST_F(RenderTest, CommandLineAndSandbox) {
  // Writes one argument per line, so an address with a space that was split in two would show up
  // as two lines. The file is overwritten by each run.
  auto browser = fake_browser("b", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; echo '<p>x</p>'");
  auto s = with(browser);
  s.sandbox = true;
  ASSERT_TRUE(fetch_rendered_html(processes(), "http://127.0.0.1:1/a b?c", 5, s));
  const std::string args = read_file(dir_ / "args");
  // The whole text must match, which fixes the order of the arguments and rules out extra ones
  // such as --no-sandbox. Only the folder that holds the profile may vary.
  const std::regex expected(
      "--headless\n--dump-dom\n--disable-gpu\n--disable-extensions\n--disable-background-networking\n"
      "--disable-sync\n--disable-translate\n--mute-audio\n--user-data-dir=/[^\n]+/profile\nhttp://127\\.0\\.0\\.1:1/a b\\?c\n");
  EXPECT_TRUE(std::regex_match(args, expected)) << args;
  s.sandbox = false;
  ASSERT_TRUE(fetch_rendered_html(processes(), "http://x/", 5, s));
  EXPECT_NE(read_file(dir_ / "args").find("--no-sandbox\n"), std::string::npos);
  // By default the sandbox is dropped only for root, where the browser cannot start with it.
  EXPECT_EQ(browser_arguments("http://x/", ::geteuid() != 0, "/p") == browser_arguments("http://x/", true, "/p"),
            ::geteuid() != 0);
}

TEST_F(RenderTest, OutputDecidesSuccess) {
  // A document and a failing exit code: the document wins, untrimmed.
  auto failing = fake_browser("f", "printf '  <html>\\377ok</html>\\n'; exit 3");
  // The script's \377 is the byte 0xFF, which is not valid UTF-8. It comes back as U+FFFD, the
  // bytes EF BF BD, while the leading blanks and the final newline stay.
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 5, with(failing)), Json("  <html>\xEF\xBF\xBDok</html>\n"));

  // Blank output: the error carries standard error, cut to 500 bytes at a character boundary.
  // 499 ASCII bytes, then a three-byte character across byte 500.
  auto blank = fake_browser("w", "printf ' \\n\\t'; head -c 499 /dev/zero | tr '\\0' a >&2; printf '你' >&2; "
                                 "head -c 1498 /dev/zero | tr '\\0' b >&2");
  auto r = fetch_rendered_html(processes(), "http://x/", 5, with(blank));
  ASSERT_FALSE(r);
  // Standard error holds 499 + 3 + 1498 = 2000 bytes. A plain cut at 500 would keep one byte of
  // the three-byte character, so the whole character goes and 499 letters remain.
  EXPECT_EQ(r.error(), "Headless 渲染返回空内容。stderr: " + std::string(499, 'a'));

  // Exit code 0 does not help a browser that printed nothing.
  auto silent = fake_browser("s", "exit 0");
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 5, with(silent)), fail_text("Headless 渲染返回空内容。stderr: "));
}

TEST_F(RenderTest, EachRunHasAProfileAndATemporaryFolderOfItsOwnRemovedAfterIt) {
  // The browser leaves its singleton lock and socket there, as Chromium does; `then` runs after.
  auto browser = [&](const std::string& name, const std::string& then) {
    // The script picks its profile path out of the arguments and appends it and TMPDIR to two
    // lists, one line per run. It exits with 9 before printing a document if either is unset or
    // cannot be written to, so both folders must exist before the browser starts.
    return fake_browser(name,
                        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; done\n"
                        "d=\"$(dirname \"$0\")\"; echo \"$p\" >> \"$d/profiles\"; echo \"$TMPDIR\" >> \"$d/tmps\"\n"
                        "[ -n \"$p\" ] && [ -n \"$TMPDIR\" ] || exit 9\n"
                        "touch \"$p/SingletonLock\" \"$TMPDIR/SingletonSocket\" || exit 9\n" + then);
  };
  ASSERT_EQ(fetch_rendered_html(processes(), "http://x/", 5, with(browser("ok", "echo '<p>x</p>'"))), Json("<p>x</p>\n"));
  ASSERT_EQ(fetch_rendered_html(processes(), "http://x/", 5, with(browser("ok", "echo '<p>x</p>'"))), Json("<p>x</p>\n"));
  // The third run is killed at its limit, so the clean-up is checked for that way out as well.
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 1, with(browser("hang", "sleep 60"))),
            fail_text("Headless 渲染超时 (1秒)。页面可能过于复杂或网络较慢。"));
  std::istringstream profiles(read_file(dir_ / "profiles")), tmps(read_file(dir_ / "tmps"));
  std::vector<fs::path> seen;
  // Both lists are read in step, one line of each per run. The loop ends with the shorter one, and
  // the count of 3 below catches a run that left no line.
  for (std::string p, t; std::getline(profiles, p) && std::getline(tmps, t);) {
    ASSERT_FALSE(p.empty());
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(t).parent_path());  // one folder of the run's own
    EXPECT_FALSE(fs::exists(fs::path(p).parent_path())) << p;
    seen.push_back(fs::path(p).parent_path());
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(none_left(marker_));
}

TEST_F(RenderTest, TimeLimitEndsTheBrowserAndWhatItStarted) {
  // The shell has three sleeping children, two of them in the background. Killing only the shell
  // would leave them running with the marker in their environment.
  auto hanging = fake_browser("h", "sleep 60 & sleep 60 & sleep 60");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 1, with(hanging)),
            fail_text("Headless 渲染超时 (1秒)。页面可能过于复杂或网络较慢。"));
  // Far below the 60 seconds of the sleeps, so it was the limit that ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(none_left(marker_));

  // Zero is a limit like any other and times out; it does not mean "no limit".
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 0, with(hanging)),
            fail_text("Headless 渲染超时 (0秒)。页面可能过于复杂或网络较慢。"));
  EXPECT_TRUE(none_left(marker_));

  // A browser that ends while a helper it left keeps the pipes open is still done at once.
  auto leaves_helper = fake_browser("l", "echo '<p>done</p>'; sleep 60 &");
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", 20, with(leaves_helper)), Json("<p>done</p>\n"));
  // Waiting for the pipes to close would have used up the 20 second limit, since the helper holds
  // them for 60.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The helper is ended too, although the browser itself exited normally.
  EXPECT_TRUE(none_left(marker_));

  // A limit too large to add to the clock means none.
  auto quick = fake_browser("q", "echo '<p>q</p>'");
  EXPECT_EQ(fetch_rendered_html(processes(), "http://x/", std::numeric_limits<std::uint64_t>::max(), with(quick)),
            Json("<p>q</p>\n"));
}

// The real browser of this machine.
class ChromiumTest : public RenderTest {
 protected:
  // A skip in SetUp keeps the test body from running, so settings() may dereference browser_
  // without a check of its own.
  void SetUp() override {
    RenderSettings probe;
    probe.candidates = {"chromium"};
    browser_ = find_browser(probe);
    if (!browser_) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  }
  RenderSettings settings() {
    RenderSettings s = with(*browser_);
    // Its own profile folders and no desktop of the caller's.
    s.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    s.env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    s.env["DISPLAY"] = "";
    s.env["WAYLAND_DISPLAY"] = "";
    s.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    // The temporary folder (where a killed browser's singleton socket would stay) is the run's own.
    fs::create_directories(dir_ / "not-used");
    // The run has to replace this value with a folder of its own. The folder named here must
    // therefore stay empty, which the time limit test below checks.
    s.env["TMPDIR"] = (dir_ / "not-used").string();
    return s;
  }
  std::optional<fs::path> browser_;
};

TEST_F(ChromiumTest, ReturnsTheDomAfterScriptsRan) {
  test::FaultServer server;
  server.handle("/page", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(
        "<!doctype html><html><head><title>t</title></head><body><div id=root></div>"
        "<script>document.getElementById('root').innerHTML = '<p class=made>built by ' + 'script</p>';</script>"
        "</body></html>",
        "text/html; charset=utf-8");
  });
  auto r = fetch_rendered_html(processes(), server.url("/page"), 30, settings());
  ASSERT_TRUE(r) << r.error();
  const std::string dom = r->get<std::string>();
  // The page's source has the attribute without quotes and the sentence in two pieces. This text
  // can therefore only come from the DOM written out after the script ran, not from the source
  // passed through.
  EXPECT_NE(dom.find("<p class=\"made\">built by script</p>"), std::string::npos) << dom;
  EXPECT_TRUE(none_left(marker_));
}

TEST_F(ChromiumTest, APageThatNeverFinishesIsStoppedAtTheLimit) {
  test::FaultServer server;
  server.handle("/page", [](const httplib::Request&, httplib::Response& res, int) {
    // A script element without async or defer holds up the parser, so the page stays unfinished
    // for as long as its script does.
    res.set_content("<html><body><p>start</p><script src=\"/never.js\"></script></body></html>", "text/html");
  });
  // The script never arrives, so the page never finishes loading.
  server.serve("/never.js", test::Resource::text(std::string(10'000, ' ')),
               [](int, const httplib::Request&) { return test::Reply{.stall_after = 10}; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_rendered_html(processes(), server.url("/page"), 3, settings()),
            fail_text("Headless 渲染超时 (3秒)。页面可能过于复杂或网络较慢。"));
  // The margin over the 3 second limit leaves a real browser time to start and to be ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(none_left(marker_));
  EXPECT_TRUE(fs::is_empty(dir_ / "not-used"));
}

}  // namespace
}  // namespace orbitane::sessions
