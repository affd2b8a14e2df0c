/*
 * Checks how command line arguments turn into a flow id, a package path and deep links, and what a
 * first start does with them. The first two tests call the parsing functions directly on argument
 * lists that begin with the program path. The others start a SetupApp with arguments and read the
 * outcome from the calls made on the main window, the events sent and the captured log lines.
 * Set-up has to succeed before these are read, and the events arrive later, so they are waited
 * for.
 */
#include <gtest/gtest.h>

#include "app/launch_args.hpp"
#include "setup_app.hpp"

namespace orbitane::app {
namespace {
using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

const std::string P = "/opt/orbitane/orbitane";

TEST(LaunchArgs, FlowAndPackageRules) {
  // An empty Opt means the argument is absent, while "" means the prefix was there with nothing
  // after it. A repeated prefix is stripped again, so "--run-flow=--run-flow=abc" gives "abc".
  // Package values also lose their surrounding quotes, and of several matches the first one
  // counts.
  struct Case {
    Args args;
    Opt flow;
    Opt package;
  } cases[] = {
      {{P}, {}, {}},
      {{P, "--run-flow=--run-flow=abc"}, "abc", {}},
      {{P, "--run-flow="}, "", {}},
      {{P, "--run-app="}, {}, ""},
      {{P, "--run-flow=\"q\" x "}, "\"q\" x ", {}},                        // flow values keep quotes and spaces
      {{P, "--run-app=--run-app=\"\"C:\\a b\\x.kite\"\""}, {}, "C:\\a b\\x.kite"},
      {{P, "--run-app=\"rel/x.kite"}, {}, "rel/x.kite"},
      {{P, "D:\\Apps\\Demo.KITE"}, {}, "D:\\Apps\\Demo.KITE"},            // any letter case, unchanged
      {{P, "a.kite", "--run-app=b.kite"}, {}, "b.kite"},                  // the prefix wins over a bare path
      {{P, "--run-flow=1", "--run-flow=2", "one.kite", "two.kite"}, "1", "one.kite"},
      {{P, "--RUN-FLOW=1", "--Run-App=x", "ORBITANE://x"}, {}, {}},
      {{P, "x.kite.txt", ".kit"}, {}, {}},
      {{P, "--run-flow=f", "--run-app=p.kite"}, "f", "p.kite"},
  };
  for (const auto& c : cases) {
    std::string where = ::testing::PrintToString(c.args);
    // Printing the arguments tells which row failed, since the rows share these two checks.
    EXPECT_EQ(flow_argument(c.args), c.flow) << where;
    EXPECT_EQ(package_argument(c.args), c.package) << where;
  }
}

TEST(LaunchArgs, DeepLinksAreEveryOrbitaneUrlInOrder) {
  Args a{P, "orbitane://auth?code=1", "--run-flow=x", "https://other", "ORBITANE://no", "orbitane://second"};
  EXPECT_EQ(collect_deep_link_urls(a), (Args{"orbitane://auth?code=1", "orbitane://second"}));
  EXPECT_TRUE(collect_deep_link_urls({P, "x.kite"}).empty());
}

TEST(LaunchArgs, FirstStartHidesMainAndAnnouncesThePackageBeforeTheFlow) {
  test::SetupApp s({.args = {"--run-flow=flow-7", "--run-app=\"/p/demo.kite\""}});
  ASSERT_TRUE(s.set_up());
  EXPECT_EQ(s.window("main")->calls(), (Args{"hide", "hide"}));  // once per rule
  auto events = s.wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"auto-run-applet", "/p/demo.kite"}));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"auto-run-flow", "flow-7"}));
  s.on_loop([] {});
  auto lines = s.lines();
  // Gives the index of the first equal line, or lines.size() when there is none. It reads lines by
  // reference, so the loop below can refresh the list and ask again.
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  auto n = static_cast<long>(lines.size());
  auto flow = at("I [Startup] 检测到 --run-flow 参数，工作流 ID: \"flow-7\"");
  auto hidden = at("I [Startup] 主窗口已隐藏到托盘（--run-flow 模式）");
  auto pkg = at("I [Startup] 检测到 --run-app 参数，启动独立应用窗口: \"/p/demo.kite\"");
  EXPECT_LT(flow, hidden);
  EXPECT_LT(hidden, pkg);
  // A missing line has index n, so this bound, with the two comparisons before it, shows that all
  // three lines exist and are in order.
  EXPECT_LT(pkg, n);
  // The flow task logs its send; give it the moment between emitting and logging.
  for (int i = 0; i < 200 && at("I [Startup] 已发送 auto-run-flow 事件，流程 ID: \"flow-7\"") == n; ++i) {
    // At most 200 rounds of 5 ms, about one second. Both lines and n are renewed, since n stands
    // for "not found" in the current list.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = s.lines();
    n = static_cast<long>(lines.size());
  }
  EXPECT_LT(at("I [Startup] 已发送 auto-run-flow 事件，流程 ID: \"flow-7\""), n);
}

// A value from the command line cannot write a line of its own into the log.
TEST(LaunchArgs, ANewlineInAValueStaysOnItsLogLine) {
  test::SetupApp s({.args = {"--run-flow=f\nI [Startup] forged", "--run-app=a\r\nb.kite"}});
  ASSERT_TRUE(s.set_up());
  auto lines = s.lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("I [Startup] 检测到 --run-flow 参数，工作流 ID: \"f\\nI [Startup] forged\""));
  EXPECT_TRUE(has("I [Startup] 检测到 --run-app 参数，启动独立应用窗口: \"a\\r\\nb.kite\""));
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("forged") == 0; }));
}

TEST(LaunchArgs, APackageAloneHidesMainWithoutTheFlowLine) {
  test::SetupApp s({.args = {"Demo.KITE"}});
  ASSERT_TRUE(s.set_up());
  // One hide here, against two when a flow is given as well.
  EXPECT_EQ(s.window("main")->calls(), Args{"hide"});
  auto lines = s.lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("主窗口已隐藏") != std::string::npos; }));
  auto events = s.wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"auto-run-applet", "Demo.KITE"}));
}

}  // namespace
}  // namespace orbitane::app
