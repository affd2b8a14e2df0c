// The HTTP proxy, download and model-provider commands reached through the bridge of the
// assembled application, and the official model list fetched by the setup hook.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "assembled_app.hpp"
#include "engines/official_model_cache.hpp"
#include "engines/official_models.hpp"
#include "setup_app.hpp"
#include "support/bridge_client.hpp"
#include "support/fault_server.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture's tests send named commands to a running application and compare the JSON or error
// text that comes back, mostly with a local HTTP server as the far end. What the caller is told is
// only half of the check: the server's hit count shows whether a request really left, and the
// backend's list of emitted events shows what the windows were told. The setup tests at the end
// build their own application instead, because their settings have to be in place before the setup
// hook runs.
class NetCommands : public AssembledAppTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so hit counts start at zero and can be
  // compared exactly.
  test::FaultServer server_;
};

TEST_F(NetCommands, ProxyArgumentsAndABurstOfCalls) {
  // Echoes the method and then either the parts or the body. The parts sit in a multimap, so two
  // fields of the same name both show up, in the order they came.
  server_.handle("/echo", [](const httplib::Request& req, httplib::Response& res, int) {
    std::string names;
    for (const auto& [name, part] : req.files) names += name + "=" + part.content + ";";
    res.set_content(req.method + " " + (names.empty() ? req.body : names), "text/plain; charset=utf-8");
  });
  EXPECT_EQ(call("proxy_http_get", {{"url", server_.url("/echo")}, {"headers", Json::object()}}), "GET ");
  EXPECT_EQ(call("proxy_http_post", {{"url", server_.url("/echo")}, {"headers", {{"Content-Type", "text/plain"}}},
                                     {"body", "体"}}),
            "POST 体");
  // Fields are a list of pairs, not an object, because an object would keep just one value for the
  // repeated name "a".
  Json fields = Json::array({Json::array({"a", "1"}), Json::array({"a", "2"})});
  // The caller's Content-Type must not replace the multipart one: without its boundary the server
  // could not split the body into the parts echoed here.
  EXPECT_EQ(call("proxy_http_post_multipart",
                 {{"url", server_.url("/echo")}, {"headers", {{"Content-Type", "x"}}}, {"fields", fields}}),
            "POST a=1;a=2;");

  struct Bad { Json args; std::string error; };
  const Bad bad[] = {
      {{{"url", server_.url("/echo")}}, "error: command proxy_http_get missing required key headers"},
      {{{"url", server_.url("/echo")}, {"headers", {{"X", 1}}}},
       "error: invalid args `headers` for command `proxy_http_get`: invalid type: integer `1`, expected a string "
       "for key \"X\""},
  };
  for (const auto& b : bad) EXPECT_EQ(call("proxy_http_get", b.args), b.error);
  // Three items where a pair is expected. Only the start of the message is compared, so the
  // wording of the detail may vary.
  Json pairs_wrong = call("proxy_http_post_multipart", {{"url", server_.url("/echo")},
                                                        {"headers", Json::object()},
                                                        {"fields", Json::array({Json::array({"a", "1", "2"})})}});
  EXPECT_TRUE(pairs_wrong.get<std::string>().starts_with(
      "error: invalid args `fields` for command `proxy_http_post_multipart`: "))
      << pairs_wrong;
  // Three good calls, three hits: the three refused ones sent nothing. This has to be checked
  // before the burst adds 24 more.
  EXPECT_EQ(server_.hits("/echo"), 3);

  std::vector<std::future<Json>> burst;
  for (int i = 0; i < 24; ++i) {
    // The async policy gives each call a thread of its own; a deferred one would run them one by
    // one in get(). The index is copied because the loop changes it while the threads run.
    burst.push_back(std::async(std::launch::async, [&, i] {
      return call("proxy_http_post", {{"url", server_.url("/echo")}, {"headers", Json::object()},
                                      {"body", std::to_string(i)}});
    }));
  }
  for (int i = 0; i < 24; ++i) EXPECT_EQ(burst[i].get(), "POST " + std::to_string(i));
}

TEST_F(NetCommands, DownloadAnnouncesProgressToEveryWindow) {
  server_.serve("/f", test::Resource::text("file body"));
  test::TempDir dir;
  // Nothing here creates "sub", so the download has to make the parent folder itself.
  const fs::path target = dir / "sub" / "f.txt";
  EXPECT_EQ(call("fs_download_file", {{"id", "dl-1"}, {"url", server_.url("/f")}, {"targetPath", target.string()}}),
            nullptr);
  std::vector<Json> progress;
  for (const auto& [event, payload] : run_->backend().emitted()) {
    if (event == "download_progress") progress.push_back(payload);
  }
  ASSERT_EQ(progress.size(), 1u);
  // "file body" is 9 bytes, so the single report already has downloaded equal to total.
  EXPECT_EQ(progress[0], (Json{{"id", "dl-1"}, {"downloaded", 9}, {"total", 9}}));
  EXPECT_EQ(call("fs_download_file", {{"id", "dl-2"}, {"url", server_.url("/missing")}, {"targetPath", target.string()}}),
            "error: Download failed with status: 404 Not Found");
}

// Addresses a model or a page chose: no connection to this machine, whatever the name resolves
// to, and no file is left behind.
TEST_F(NetCommands, PublicOnlyCallsNeverConnectToThisMachine) {
  server_.serve("/f", test::Resource::text("secret"));
  test::TempDir dir;
  const fs::path target = dir / "f.txt";
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = server_.url("/f");
    url.replace(url.find("127.0.0.1"), 9, host);
    const Json got = call("proxy_http_get", {{"url", url}, {"headers", Json::object()}, {"publicOnly", true}});
    EXPECT_TRUE(got.get<std::string>().starts_with("error: Refused to connect to ")) << got;
    const Json saved = call("fs_download_file", {{"id", "p"}, {"url", url}, {"targetPath", target.string()}, {"publicOnly", true}});
    EXPECT_TRUE(saved.get<std::string>().starts_with("error: Refused to connect to ")) << saved;
  }
  // Zero hits means the refusal came before any request, not after a reply was thrown away. The
  // next permitted call would spoil the count.
  EXPECT_EQ(server_.hits("/f"), 0);
  EXPECT_FALSE(fs::exists(target));
  // The same address works without the restriction, so the refusals above were not caused by an
  // unreachable server.
  EXPECT_EQ(call("proxy_http_get", {{"url", server_.url("/f")}, {"headers", Json::object()}, {"publicOnly", false}}), "secret");
}

// A quit stops the transfers still running instead of leaving them to the quit deadline.
TEST_F(NetCommands, QuitStopsRunningTransfers) {
  // The reply stops partway through a body of 1 MiB, so neither transfer can finish by itself
  // before the quit.
  server_.serve("/stall", test::Resource::pattern(1 << 20),
                [](int, const httplib::Request&) { return test::Reply{.stall_after = 1000}; });
  test::TempDir dir;
  const int port = run_->backend().port();
  const std::string& token = run_->backend().token();
  // Raw connections send without waiting for the reply, which a stalled transfer would not give.
  test::RawConnection download(port), get(port);
  download.send(test::call_request(
      "fs_download_file",
      to_compact(Json{{"id", "q"}, {"url", server_.url("/stall")}, {"targetPath", (dir / "q.bin").string()}}), token));
  get.send(test::call_request("proxy_http_get",
                              to_compact(Json{{"url", server_.url("/stall")}, {"headers", Json::object()}}), token));
  // Waits up to 10 seconds (1000 times 10 ms) for both requests to arrive; a quit sent earlier
  // might find no transfer to stop.
  for (int i = 0; i < 1000 && server_.hits("/stall") < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_.hits("/stall"), 2);
  ASSERT_TRUE(server_.wait_for_stall(10s));

  test::RawConnection quit(port);
  quit.send(test::call_request("cmd_quit_app", "{}", token));
  EXPECT_EQ(quit.read_reply().body, "null");
  EXPECT_EQ(run_->join(), 0);
  // The exit code alone would not tell a stopped transfer from one left behind at the deadline.
  EXPECT_FALSE(run_->app().abandoned_work());
}

TEST_F(NetCommands, ModelProvidersThroughTheBridge) {
  EXPECT_EQ(call("plugin_model_get_providers", Json::object()),
            (Json{{"providers", Json::object()}, {"activeProviderId", ""}}));
  EXPECT_EQ(call("plugin_model_get_cached_official", Json::object()), nullptr);
  Json list = Json::array({{{"id", "p"}}});
  EXPECT_EQ(call("plugin_model_update_providers", {{"providers", list}, {"activeProviderId", "p"}}), nullptr);
  EXPECT_EQ(call("plugin_model_get_providers", Json::object()), (Json{{"providers", list}, {"activeProviderId", "p"}}));
  // An explicit null is accepted and stored, while leaving the key out is refused below.
  EXPECT_EQ(call("plugin_model_update_providers", {{"providers", nullptr}, {"activeProviderId", "p"}}), nullptr);
  EXPECT_EQ(call("plugin_model_get_providers", Json::object())["providers"], nullptr);
  EXPECT_EQ(call("plugin_model_update_providers", {{"activeProviderId", "p"}}),
            "error: command plugin_model_update_providers missing required key providers");
  int changed = 0;
  // The comparison adds 0 or 1. Two of the three updates succeeded, so the refused one must not
  // have announced a change.
  for (const auto& [event, payload] : run_->backend().emitted()) changed += event == "model-providers-changed";
  EXPECT_EQ(changed, 2);
}

TEST(OfficialModelsAtSetup, TheSetupHookFillsTheCache) {
  test::FaultServer server;
  server.handle("/api/models/official", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_content(R"({"models":["m1"]})", "application/json");
  });
  test::SetupApp s({.before_run = [&](test::SetupApp& a) {
    engines::OfficialModelsSettings settings;
    settings.official_models_endpoint = server.url("/api/models/official");
    // Managed before the run, so the setup hook finds this address when it looks for its settings.
    a.app().manage(std::make_shared<engines::OfficialModelsSettings>(settings));
  }});
  ASSERT_TRUE(s.set_up());
  auto cache = s.app().state<engines::OfficialModelCache>();
  ASSERT_TRUE(cache);
  std::optional<Json> got;
  for (int i = 0; i < 500 && !got; ++i) {
    // The lock is a temporary that ends with this statement, so the fetch can store its result
    // while the loop sleeps.
    got = **cache->models.lock();
    if (!got) std::this_thread::sleep_for(10ms);
  }
  // If the 5 seconds run out, the empty optional compares unequal and the test fails here without
  // reading a missing value.
  EXPECT_EQ(got, Json::parse(R"({"models":["m1"]})"));
  EXPECT_EQ(server.hits("/api/models/official"), 1);
}

TEST(OfficialModelsAtSetup, ABuildWithoutAnAddressAsksNobody) {
  test::SetupApp s({.before_run = [&](test::SetupApp& a) {
    a.app().manage(std::make_shared<engines::OfficialModelsSettings>(engines::OfficialModelsSettings{.official_models_endpoint = ""}));
  }});
  ASSERT_TRUE(s.set_up());
  s.app().exit(0);
  s.join();  // long jobs end with the runtime: a started fetch would have written its first line
  for (const auto& line : s.lines()) EXPECT_EQ(line.find("[ModelManager]"), std::string::npos) << line;
}

}  // namespace
}  // namespace orbitane::app
