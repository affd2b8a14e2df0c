/*
 * Runs the install, verification and cancelling of the Python engine against a local fault server
 * that hands out a small fake archive and a fake bootstrap script. The fixture publishes both
 * files and points the settings at them before a test starts; a test then swaps sources, digests
 * or limits and calls install(). Results are read back from the Python folder, from the progress
 * channel and from a log that the fake interpreter writes when it is called. Success, cancelling
 * and failure arrive through the same Result: a text value for the first two, error() for the
 * last.
 */
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "engine_fixture.hpp"
#include "engines/python_runtime.hpp"
#include "platform/linux/process.hpp"
#include "support/archives.hpp"
#include "support/fake_python.hpp"
#include "support/fault_server.hpp"
#include "support/recording_channel.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;
using test::RecordingChannel;
using test::Reply;
using test::Resource;
using test_support::EngineFixture;
using test_support::read_file;
using test_support::write_file;

class PythonRuntime : public testing::Test {
 protected:
  // A source is a URL with an optional SHA-256 digest. With nullopt no digest is compared, so the
  // install takes whatever bytes the server has under that URL.
  void SetUp() override {
    server_.serve("/python.zip", Resource::text(archive_));
    server_.serve("/get-pip.py", Resource::text(test::kFakeGetPip));
    f_.settings.python_archive_sources = {{server_.url("/python.zip"), std::nullopt}};
    f_.settings.pip_bootstrap_sources = {{server_.url("/get-pip.py"), std::nullopt}};
    f_.settings.package_index = server_.url("/simple");
  }
  // Without urls the sources in f_.settings are used, which is why a bare install() works after
  // SetUp. Given urls replace the archive sources for that call; the pip bootstrap sources still
  // come from the settings.
  Result<Json> install(std::optional<std::vector<std::string>> urls = {}, std::optional<std::string> sha = {}) {
    return install_python_engine_body(f_.settings, processes_, urls, sha, channel_);
  }
  fs::path dir() const { return f_.settings.python_engine_dir(); }
  // One log line is one run of the fake interpreter, its arguments joined by spaces. The loop cuts
  // at the line feed and steps past it: "a\nb\n" gives "a" from 0 to 1, then "b" from 2 to 3, and
  // stops at 4, the size.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string all = read_file(dir() / "python.calls");
    for (std::size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  EngineFixture f_;
  platform::LinuxProcesses processes_;
  std::string archive_ = test::fake_python_archive();  // made once: its entries carry the time
  FaultServer server_;
  RecordingChannel channel_;
};

TEST_F(PythonRuntime, InstallsEditsThePathFileAndSetsUpPipInItsOwnConfiguration) {
  // A folder with no install is a plain false, not an error, so the result can be dereferenced.
  EXPECT_EQ(*verify_python_installation(f_.settings), false);
  EXPECT_EQ(*install(), "安装并配置完成");
  EXPECT_EQ(*verify_python_installation(f_.settings), true);
  // The line feed in front of the text matters: a line still commented out has '#' there and would
  // not match.
  EXPECT_THAT(read_file(dir() / "python310._pth"), testing::HasSubstr("\nimport site\n"));
  EXPECT_THAT(read_file(dir() / "python310._pth"), testing::Not(testing::HasSubstr("#import site")));
  EXPECT_TRUE(fs::is_directory(dir() / "Lib"));
  // Both downloads are working files and must be gone once the install has finished.
  EXPECT_FALSE(fs::exists(dir() / "python-embed.zip"));
  EXPECT_FALSE(fs::exists(dir() / "get-pip.py"));
  std::string index = server_.url("/simple");
  // Order and arguments both count: pip has to exist before it can be configured. With --site the
  // index address goes into this runtime's own pip configuration and leaves the user's alone.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         (dir() / "get-pip.py").string() + " --no-warn-script-location --index-url " + index,
                         "-m pip config --site set global.index-url " + index,
                     }));
  auto m = channel_.messages();
  EXPECT_EQ(m.front(), "starting");
  EXPECT_EQ(m.back(), "completed");
  EXPECT_THAT(m, testing::Contains("extracting"));
}

TEST_F(PythonRuntime, AFailedStepLeavesTheRuntimeNotInstalled) {
  // The argument 1 builds an interpreter whose pip step fails after writing to both output
  // streams; the error text must carry the two of them.
  server_.serve("/bad-pip.zip", Resource::text(test::fake_python_archive(1)));
  auto r = install(std::vector<std::string>{server_.url("/bad-pip.zip")});
  EXPECT_EQ(r.error(), "安装 pip 失败!\nStdout: pip out\n\nStderr: pip err\n");
  // The program is unpacked, yet the runtime counts as not installed. Verification therefore can't
  // go by python.exe being there; it needs the mark of a finished install.
  EXPECT_TRUE(fs::exists(dir() / "python.exe"));
  EXPECT_EQ(*verify_python_installation(f_.settings), false);
  // A good install afterwards marks it installed; a new install unmarks it until it succeeds.
  EXPECT_EQ(*install(), "安装并配置完成");
  EXPECT_EQ(*verify_python_installation(f_.settings), true);
  f_.settings.pip_bootstrap_sources = {{server_.url("/missing.py"), std::nullopt}};
  EXPECT_EQ(install().error(), "下载 get-pip.py 失败: HTTP 状态码: 404 Not Found");
  EXPECT_EQ(*verify_python_installation(f_.settings), false);
}

TEST_F(PythonRuntime, SourcesSizeAndDigests) {
  server_.serve("/small.zip", Resource::text(test::make_zip({{"python.exe", "x"}})));
  // The lambda decides the reply for a request, so the resource's own text is not sent while it
  // answers 404.
  server_.serve("/gone.zip", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  // The 404 moves on at once; the small archive ends the install.
  EXPECT_EQ(install(std::vector<std::string>{server_.url("/gone.zip"), server_.url("/small.zip")}).error(),
            "下载的 Python 安装包不完整，文件过小");
  // One hit shows that a 404 is not tried again on the same source.
  EXPECT_EQ(server_.hits("/gone.zip"), 1);
  EXPECT_THAT(channel_.messages(), testing::Contains("retrying:2"));
  EXPECT_FALSE(fs::exists(dir() / "python-embed.zip"));
  EXPECT_EQ(install(std::vector<std::string>{server_.url("/gone.zip")}).error(),
            "Python 下载源均失败，请检查您的网络连接");
  // A digest that is not the archive's is refused before anything is unpacked.
  std::vector<std::string> good{server_.url("/python.zip")};
  // 64 hex digits make a well-formed digest that doesn't match. A mismatch counts as a failure of
  // that source, and since it is the last one the general message comes out.
  EXPECT_EQ(install(good, std::string(64, 'a')).error(), "Python 下载源均失败，请检查您的网络连接");
  // This check works because no earlier install in this test unpacked anything: small.zip also
  // holds a python.exe, but was turned down for its size first.
  EXPECT_FALSE(fs::exists(dir() / "python.exe"));
  // Taken from archive_, the very bytes being served. A freshly built archive could carry other
  // entry times and so another digest.
  std::string digest = sha256::hex(archive_);
  EXPECT_EQ(*install(good, digest), "安装并配置完成");
  // The bootstrap script is checked the same way.
  f_.settings.pip_bootstrap_sources = {{server_.url("/get-pip.py"), std::string(64, 'b')}};
  EXPECT_THAT(install().error(), testing::StartsWith("下载 get-pip.py 失败: SHA-256 校验失败"));
}

TEST_F(PythonRuntime, EntryNamesStayInsideThePythonFolder) {
  auto entries = std::vector<test::ArchiveEntry>{
      {"../escape.txt", "x"}, {"/abs/y.txt", "y"}, {"C:/z.txt", "z"}, {"python.exe", "#!/bin/sh\nexit 0\n", 0755},
      {"python310._pth", "#import site\n"}, {"pad", Resource::pattern(5'300'000).whole()}};
  server_.serve("/odd.zip", Resource::text(test::make_zip(entries)));
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/odd.zip")}), "安装并配置完成");
  // The leading parts are dropped and the rest of the name is kept: "../escape.txt" becomes
  // escape.txt and "/abs/y.txt" becomes abs/y.txt, both under dir().
  EXPECT_TRUE(fs::exists(dir() / "escape.txt"));
  EXPECT_TRUE(fs::exists(dir() / "abs" / "y.txt"));
  EXPECT_TRUE(fs::exists(dir() / "z.txt"));
  EXPECT_FALSE(fs::exists(dir().parent_path() / "escape.txt"));
}

// Links standing in the runtime's folder (left there by anyone) are never followed out of it: the
// install stops instead of writing through them.
TEST_F(PythonRuntime, ALinkInThePythonFolderIsNotFollowed) {
  const fs::path outside = f_.root / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim.txt", "untouched");
  fs::create_directories(dir());
  // Lib is a folder the install sets up itself, so a link of that name lies right in its way.
  fs::create_directory_symlink(outside, dir() / "Lib");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::strerror(ENOTDIR));  // a link is no folder to go through
  // The one entry is victim.txt: nothing was created through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  fs::remove(dir() / "Lib");
  // The failed install may or may not have unpacked this file. fs::remove accepts a missing one,
  // and create_symlink would throw if the name were still taken.
  fs::remove(dir() / "python310._pth");
  fs::create_symlink(outside / "victim.txt", dir() / "python310._pth");
  r = install();
  ASSERT_FALSE(r);
  // Here the link stands at the file's own name, where opening without following links gives
  // ELOOP; Lib stood where a folder was expected and gave ENOTDIR. The system's text is searched
  // for because the message holds more than that.
  EXPECT_NE(r.error().find(std::strerror(ELOOP)), std::string::npos) << r.error();
  EXPECT_EQ(read_file(outside / "victim.txt"), "untouched");
  // Budget: a runtime larger than the settings allow is refused.
  fs::remove(dir() / "python310._pth");
  f_.settings.unpack_limits.max_bytes = 1000;
  r = install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the archive unpacks to more than 1000 bytes"), std::string::npos) << r.error();
}

TEST_F(PythonRuntime, CancelDuringTheDownload) {
  server_.serve("/slow.zip", Resource::pattern(8'000'000), [](int, const httplib::Request&) {
    return Reply{.stall_after = 100'000};
  });
  EXPECT_EQ(*cancel_python_install(), "Cancellation requested");  // nothing runs: forgotten
  // install() blocks the test's own thread, so the cancel has to come from a second one. Waiting
  // for the stall, 100,000 bytes into 8,000,000, makes sure that it arrives while the download is
  // running.
  std::thread t([&] {
    ASSERT_TRUE(server_.wait_for_stall(5s));
    (void)cancel_python_install();
  });
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/slow.zip")}), "Cancelled");
  t.join();
  EXPECT_FALSE(fs::exists(dir() / "python-embed.zip"));
}

// The system's python3 counts when it has venv and pip (Debian's python3-venv, python3-pip);
// a finished install in the Python folder counts first.
TEST_F(PythonRuntime, TheSystemPythonCountsWithVenvAndPip) {
  fs::path bin = f_.root / "bin";
  fs::create_directories(bin);
  // The path opens with an empty entry and a folder that doesn't exist. Neither may end the
  // search, as python3 is later found in bin behind them.
  f_.settings.program_search_path = ":/nonexistent:" + bin.string();
  EXPECT_EQ(*verify_python(f_.settings, processes_), false);  // none on the path
  struct Case {
    const char* script;
    bool ready;
  };
  // Keeps the third script short: a python3 that sleeps for 30 seconds is given up after 300 ms
  // and counts as not ready.
  f_.settings.program_check_limit = 300ms;
  // The first script exits 0 when called with -I -c and code that names venv, ensurepip and pip in
  // that order, and 3 otherwise, so it checks the question as well as answering it. In the last
  // one exec turns the shell into sleep, which leaves no child behind when the process is killed.
  for (auto c : {Case{"#!/bin/sh\n[ \"$1 $2\" = '-I -c' ] && case \"$3\" in *venv*ensurepip*pip*) exit 0;; esac; exit 3\n", true},
                 Case{"#!/bin/sh\nexit 1\n", false}, Case{"#!/bin/sh\nexec sleep 30\n", false}}) {
    write_file(bin / "python3", c.script);
    fs::permissions(bin / "python3", fs::perms::owner_all);
    EXPECT_EQ(*verify_python(f_.settings, processes_), c.ready) << c.script;
  }
  fs::permissions(bin / "python3", fs::perms::owner_read);  // not executable: not found
  EXPECT_EQ(*verify_python(f_.settings, processes_), false);
  // python3 in bin is still not executable here, so the true that follows can come from the
  // finished install alone.
  ASSERT_TRUE(install());
  EXPECT_EQ(*verify_python(f_.settings, processes_), true);
}

// Two commented lines with another between them show that the change doesn't stop at the first
// match and leaves other lines as they are. A folder without a matching file is an error rather
// than a silent success.
TEST(PythonSitePackages, EveryCommentedImportIsTurnedOn) {
  test::TempDir t;
  write_file(t / "python310._pth", "#import site\nx\n#import site\n");
  ASSERT_TRUE(enable_site_packages(t.path()));
  EXPECT_EQ(read_file(t / "python310._pth"), "import site\nx\nimport site\n");
  test::TempDir empty;
  EXPECT_EQ(enable_site_packages(empty.path()).error(), "未找到 python*._pth 配置文件");
}

}  // namespace
}  // namespace orbitane::engines
