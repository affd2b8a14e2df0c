// The browser-mode bridge port from the command line.
#include <gtest/gtest.h>

#include "app/run.hpp"

namespace orbitane::app {
namespace {

RunOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "orbitane");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return parse_run_options(static_cast<int>(argv.size()), argv.data());
}

TEST(RunOptions, TheBridgePortIsFixedUnlessOneIsGiven) {
  auto d = parse({"--headless"});
  EXPECT_EQ(d.headless.port, kDefaultBridgePort);
  EXPECT_TRUE(d.default_port);
  auto any = parse({"--headless", "--port=0"});
  EXPECT_EQ(any.headless.port, 0);
  EXPECT_FALSE(any.default_port);
  auto given = parse({"--port=18001", "--headless"});
  EXPECT_EQ(given.headless.port, 18001);
  EXPECT_FALSE(given.default_port);
}

}  // namespace
}  // namespace orbitane::app
