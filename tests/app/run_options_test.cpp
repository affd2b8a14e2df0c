// The browser-mode bridge port and the HTTP client's host map from the command line.
#include <gtest/gtest.h>

#include "app/run.hpp"

namespace orbitane::app {
namespace {

// Pointers are taken only after the program name is inserted, because the insert can move the
// strings. The by-value vector keeps them alive and writable until parsing ends.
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
  // An explicit 0 counts as given, so default_port cannot be derived from the port's value.
  auto any = parse({"--headless", "--port=0"});
  EXPECT_EQ(any.headless.port, 0);
  EXPECT_FALSE(any.default_port);
  auto given = parse({"--port=18001", "--headless"});
  EXPECT_EQ(given.headless.port, 18001);
  EXPECT_FALSE(given.default_port);
}

TEST(RunOptions, HostMapEntriesAreCollectedAndChecked) {
  // The second address has colons of its own, so only the first two colons separate fields; the
  // brackets stay in the collected entry.
  auto o = parse({"--headless", "--resolve=llm.example.test:443:127.0.0.1", "--resolve=b.example.test:80:[::1]"});
  EXPECT_EQ(o.host_map, (std::vector<std::string>{"llm.example.test:443:127.0.0.1", "b.example.test:80:[::1]"}));
  EXPECT_TRUE(o.usage_error.empty());
  EXPECT_TRUE(o.unknown_options.empty());
  // With the address missing, the entry is dropped and the message quotes the value as typed.
  auto bad = parse({"--resolve=llm.example.test:443"});
  EXPECT_TRUE(bad.host_map.empty());
  EXPECT_EQ(bad.usage_error, "invalid --resolve value \"llm.example.test:443\": expected HOST:PORT:ADDRESS");
}

// The account service is an http(s) address without a path; anything else is a usage error.
TEST(RunOptions, TheAccountServiceIsAnHttpAddress) {
  EXPECT_EQ(parse({}).account_service, "");
  // A lone trailing slash is removed, not rejected as a path.
  EXPECT_EQ(parse({"--account-service=http://127.0.0.1:4100/"}).account_service, "http://127.0.0.1:4100");
  EXPECT_EQ(parse({"--account-service=https://account.example"}).account_service, "https://account.example");
  // In order: wrong scheme, no host, a path, a query, no scheme, a space in the host.
  for (std::string bad : {"ftp://x", "http://", "https://a/b", "http://a?x", "x", "http://a b"}) {
    auto o = parse({"--account-service=" + bad});
    EXPECT_TRUE(o.account_service.empty()) << bad;
    EXPECT_NE(o.usage_error.find("invalid --account-service value"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace orbitane::app
