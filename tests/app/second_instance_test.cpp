/*
 * Checks what a running instance does when the program is started again, first inside one process
 * and then with real ones. The fixture calls on_second_instance on the loop thread of a SetupApp
 * and compares the log lines, emitted events and window calls that follow. The last test starts
 * the built program repeatedly with the same home and runtime folders and follows the handover
 * through the event stream, the first instance's output and its log file. Links reach the front
 * end in full, while the log shows them without user info, query or fragment.
 */
#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/second_instance.hpp"
#include "support/spawn.hpp"
#include "support/bridge_client.hpp"
#include "support/child_output.hpp"
#include "setup_app.hpp"

namespace orbitane::app {
namespace {
using Args = std::vector<std::string>;
using Event = std::pair<std::string, Json>;

// The same path SetupApp passes as the program; it stands first in the arguments, as argv[0]
// would.
const std::string P = "/opt/orbitane/orbitane";

class SecondStart : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. set_up() also waits for the last
  // registration line, so background setup cannot add lines to what start() returns.
  void SetUp() override { ASSERT_TRUE(s_.set_up()); }
  // Hands a second start over as the guard does and returns the log lines it wrote.
  std::vector<std::string> start(const Args& args) {
    // The log is cut at its length before the call. on_loop waits for the handler, so its lines
    // are complete when the log is read again.
    auto before = s_.lines().size();
    s_.on_loop([&] { on_second_instance(s_.app(), args, "/somewhere/else"); });
    auto all = s_.lines();
    return {all.begin() + static_cast<long>(before), all.end()};
  }
  test::SetupApp s_;
};

TEST_F(SecondStart, SignInLinkIsForwardedAloneAndItsTokensStayOutOfTheLog) {
  const std::string url = "orbitane://user:pw@auth/callback?access_token=AT-SECRET&refresh_token=RT-SECRET#frag";
  auto lines = start({P, url, "--run-flow=f1", "orbitane://second?x=1", "pkg.kite"});
  EXPECT_EQ(lines, (Args{
                       "I [SingleInstance] 收到第二实例启动请求，args=[\"" + P +
                           "\", \"orbitane://auth/callback\", \"--run-flow=f1\", \"orbitane://second\", \"pkg.kite\"]",
                       "I [WindowFocus] 已尝试恢复并聚焦窗口: main",
                       "I [SingleInstance] 二次启动唤醒结果: Some(\"main\")",
                       "I [DeepLink] 转发登录回调 URL 到前端",
                   }));
  EXPECT_EQ(s_.backend().emitted(), (std::vector<Event>{{"deep-link://new-url", Json{url, "orbitane://second?x=1"}}}));
  EXPECT_EQ(s_.window("main")->calls(), (Args{"unminimize", "show", "set_focus"}));
}

TEST_F(SecondStart, NoFormOfLinkOrArgumentPutsItsQueryInTheLog) {
  // The masking must not depend on the double slash, on the case or name of the scheme, or on the
  // link starting the argument.
  const Args forms = {
      "orbitane:auth/callback?access_token=AT-SECRET&refresh_token=RT-SECRET",
      "ORBITANE://auth/callback?access_token=AT-SECRET",
      "orbitane:///auth/callback#access_token=AT-SECRET",
      "--url=orbitane://u:pw@auth/callback?access_token=AT-SECRET",
      "https://example.test/x?refresh_token=RT-SECRET",
      "--run-flow=f3?access_token=AT-SECRET",
      "--run-app=x.kite?refresh_token=RT-SECRET",
  };
  Args args{P};
  args.insert(args.end(), forms.begin(), forms.end());
  auto lines = start(args);
  // Every line is searched, not just the argument list, because the forwarding steps log values of
  // their own.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find("\"orbitane:auth/callback\", \"ORBITANE://auth/callback\", \"orbitane:///auth/callback\", "
                          "\"--url=orbitane://auth/callback\", \"https://example.test/x\""),
            std::string::npos)
      << lines[0];
}

TEST_F(SecondStart, FlowAndPackageGoOutAtOnceWithoutHidingAnything) {
  // The upper-case extension still marks a package, and its relative path goes out unchanged, not
  // joined to the working folder of the second start.
  auto lines = start({P, "--run-flow=f2", "sub/rel.KITE"});
  EXPECT_EQ(s_.backend().emitted(), (std::vector<Event>{{"auto-run-flow", "f2"}, {"auto-run-applet", "sub/rel.KITE"}}));
  EXPECT_EQ(lines.end()[-2], "I [SingleInstance] 转发 --run-flow 参数: \"f2\"");
  EXPECT_EQ(lines.end()[-1], "I [SingleInstance] 转发 --run-app 参数: \"sub/rel.KITE\"");
  EXPECT_EQ(s_.window("main")->calls(), (Args{"unminimize", "show", "set_focus"}));
}

TEST_F(SecondStart, NoWindowToRestoreStillForwards) {
  // Forwarding does not depend on finding a window: the event still goes out. The quotes around
  // the package value are removed on the way, so "x.kite" arrives bare.
  s_.on_loop([&] { s_.app().remove_window("main"); });
  auto lines = start({P, "--run-app=\"x.kite\""});
  EXPECT_EQ(lines[1], "W [WindowFocus] 未找到可恢复窗口，候选列表: [\"onboarding\", \"login\", \"main\"]");
  EXPECT_EQ(lines[2], "I [SingleInstance] 二次启动唤醒结果: None");
  EXPECT_EQ(s_.backend().emitted(), (std::vector<Event>{{"auto-run-applet", "x.kite"}}));
}

TEST_F(SecondStart, LoginWindowGoesBeforeMain) {
  // With both windows present the search stops at login, so main receives no calls at all.
  s_.on_loop([&] { ASSERT_TRUE(s_.app().create_window({.label = "login", .url = "index.html"})); });
  auto lines = start({P});
  EXPECT_EQ(lines[2], "I [SingleInstance] 二次启动唤醒结果: Some(\"login\")");
  EXPECT_TRUE(s_.window("main")->calls().empty());
  // Only the new window's own announcement.
  EXPECT_EQ(s_.backend().emitted(), (std::vector<Event>{{"orbitane://window-created", Json{{"label", "login"}}}}));
}

TEST(SecondProcess, HandsItsStartToTheRunningProgramAndEnds) {
  test::TempDir home;
  std::filesystem::create_directory(home / "run");
  // The XDG specification wants the runtime folder to be accessible to its owner alone;
  // create_directory leaves the mode to the umask.
  ASSERT_EQ(::chmod((home / "run").c_str(), 0700), 0);
  platform::SpawnOptions env{.env = {{"HOME", home.path().string()},
                                     {"XDG_DATA_HOME", (home / "data").string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()},
                                     {"XDG_RUNTIME_DIR", (home / "run").string()}}};
  auto first_opts = env;
  first_opts.pipe_stdout = true;
  // Both ports are 0 to avoid clashes, so the real bridge port and the token have to be read from
  // the announcement.
  auto first = test::spawn(ORBITANE_EXE, {"--headless", "--port=0", "--gateway-port=0"}, first_opts);
  ASSERT_TRUE(first) << first.error();
  test::ChildOutput out((*first)->stdout_fd());
  std::smatch m;
  ASSERT_TRUE(out.wait_for(std::regex(R"(running at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)"), &m)) << out.text();
  int port = std::stoi(m[1]);
  std::string token = m[2];
  ASSERT_TRUE(out.wait_for(std::regex("初始化完成"))) << out.text();

  {
    test::EventStream events(port, token);
    // Waits for the stream's first message, so that it is listening before the second start sends
    // anything.
    ASSERT_TRUE(events.wait_for(R"({"stream":)"));
    const std::string url = "orbitane://auth/callback?access_token=TOPSECRET";
    // The link without a double slash is not forwarded, as the one-element payload below shows,
    // but it must still be masked. Its token begins with the first one's, so one search for
    // TOPSECRET covers both.
    auto second = test::spawn(ORBITANE_EXE, {"--headless", url, "--run-flow=ignored", "orbitane:auth/callback?access_token=TOPSECRET2"}, env);
    ASSERT_TRUE(second) << second.error();
    auto code = (*second)->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(events.wait_for(R"({"event":"deep-link://new-url","payload":[")" + url + R"("]})"));

    auto third_opts = env;
    third_opts.pipe_stdout = true;
    auto third = test::spawn(ORBITANE_EXE, {"--run-flow=flow-9", "rel/app.kite"}, third_opts);
    ASSERT_TRUE(third);
    test::ChildOutput said((*third)->stdout_fd());
    // The later start says who took it, and where that instance is.
    EXPECT_TRUE(said.wait_for(std::regex("already running at http://127\\.0\\.0\\.1:" + std::to_string(port) + "/\\?token=")))
        << said.text();
    EXPECT_EQ((*third)->wait().value_or(-1), 0);
    EXPECT_TRUE(events.wait_for(R"({"event":"auto-run-flow","payload":"flow-9"})"));
    EXPECT_TRUE(events.wait_for(R"({"event":"auto-run-applet","payload":"rel/app.kite"})"));
  }
  // Waiting for this later line first gives the checks for absent text below something to stand
  // on: the output has already reached the third start.
  EXPECT_TRUE(out.wait_for(std::regex("转发 --run-app 参数: \"rel/app.kite\"")));
  EXPECT_NE(out.text().find("[SingleInstance] 二次启动唤醒结果: Some(\"main\")"), std::string::npos);
  EXPECT_EQ(out.text().find("TOPSECRET"), std::string::npos) << out.text();
  {
    // The log file says the same without the tokens.
    std::ifstream file(home / "data" / "com.korv.orbitane" / "logs" / "Orbitane.log");
    std::string logged((std::istreambuf_iterator<char>(file)), {});
    // Finding the masked link proves that the file was read and has content; otherwise the next
    // check would pass on an empty string.
    EXPECT_NE(logged.find("orbitane:auth/callback"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("TOPSECRET"), std::string::npos) << logged;
  }
  EXPECT_EQ(out.text().find("转发 --run-flow 参数: \"ignored\""), std::string::npos);  // only the link went on

  // SIGTERM must lead to an orderly end with exit code 0, which is what lets the guard remove its
  // socket.
  ASSERT_EQ(::kill((*first)->pid(), SIGTERM), 0);
  EXPECT_EQ((*first)->wait().value_or(-1), 0);
  // The guard's socket went with it; only the lock file stays.
  for (const auto& e : std::filesystem::directory_iterator(home / "run")) {
    EXPECT_EQ(e.path().extension(), ".lock") << e.path();
  }
}

}  // namespace
}  // namespace orbitane::app
