// The gateway as setup starts it in the assembled application, and the probe commands reached
// through the real bridge.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "assembled_app.hpp"
#include "gateway/chat_server.hpp"
#include "platform/sim/services.hpp"
#include "support/fault_server.hpp"

namespace orbitane::app {
namespace {

using GatewayWiring = AssembledAppTest;

TEST_F(GatewayWiring, GatewayStartsAndProbeCommandsAnswer) {
  auto gw = run_->app().state<gateway::Gateway>();
  ASSERT_TRUE(gw);
  for (int i = 0; i < 500 && !gw->port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(gw->port()) << "setup did not start the gateway";
  httplib::Client c("127.0.0.1", *gw->port());
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  // The pages of the bridge are the application's own.
  std::string bridge = "http://127.0.0.1:" + std::to_string(run_->backend().port());
  EXPECT_EQ(c.Get("/api/get_machine_code", {{"Origin", bridge}})->status, 200);
  EXPECT_EQ(c.Get("/api/get_machine_code", {{"Origin", "http://127.0.0.1:1"}})->status, 403);

  // The configuration takes the application's own requests only: its HTTP plug-in adds the key
  // for its gateway, under either loopback name, and for no other address.
  EXPECT_EQ(c.Post("/api/config/set_root", {{"Origin", bridge}}, R"({"custom_root":"/x"})", "application/json")->status, 403);
  auto fetch = [&](const std::string& url, const std::string& body) {
    Json rid = call("plugin:http|fetch", {{"clientConfig",
                                           {{"method", "POST"}, {"url", url}, {"data", body},
                                            {"headers", Json::array({Json::array({"Content-Type", "application/json"}),
                                                                     Json::array({"x-orbitane-gateway-key", "guess"})})}}}});
    if (!rid.is_number()) return rid.dump();
    Json head = call("plugin:http|fetch_send", {{"rid", rid}});
    std::string answer = std::to_string(head["status"].get<int>()) + " ";
    for (;;) {
      auto piece = run_->call("plugin:http|fetch_read_body", to_compact(Json{{"rid", rid}}));
      if (!piece || piece->status != 200 || piece->body.empty()) break;
      answer += piece->body;
    }
    return answer;
  };
  const std::string own = "127.0.0.1:" + std::to_string(*gw->port());
  EXPECT_EQ(fetch("http://" + own + "/api/config/set_root", R"({"custom_root":"/pushed"})"),
            R"(200 {"status":"ok","root_dir":"/pushed"})");
  EXPECT_EQ(fetch("http://localhost:" + std::to_string(*gw->port()) + "/api/config/set_root", R"({"custom_root":"/again"})"),
            R"(200 {"status":"ok","root_dir":"/again"})");
  test::FaultServer other;
  other.serve("/api/config/set_root", test::Resource::text("{}"));
  EXPECT_EQ(fetch(other.url("/api/config/set_root"), "{}"), "200 {}");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("X-Orbitane-Gateway-Key"), "");

  std::string health = "http://127.0.0.1:" + std::to_string(*gw->port()) + "/api/health";
  EXPECT_EQ(call("probe_url", {{"url", health}}), true);
  EXPECT_EQ(call("probe_url", {{"url", "not a url"}}), false);
  EXPECT_EQ(call("verify_ocr_installation", Json::object()), false);
  EXPECT_EQ(call("probe_llama_health", {{"port", *gw->port()}}), false);  // no "ok" in quotes there
  EXPECT_EQ(call("verify_api_key", {{"baseUrl", "///"}, {"apiKey", "k"}}), 2);
}

// The OCR check answers for the helper this system uses: the one shipped beside the program.
TEST(OcrCheck, AnswersForTheShippedHelper) {
  test::TempDir data;
  RunOptions o = quiet_options(data.path());
  auto sim = platform::sim_platform();
  dynamic_cast<platform::SimProgramInfo&>(*sim->program).set_executable_path(ORBITANE_EXE);
  o.platform = sim;
  auto a = assemble(o);
  ASSERT_TRUE(a) << a.error();
  test::RunningApp run(std::move(*a), on_run_event);
  auto r = run.call("verify_ocr_installation", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "true");
}

}  // namespace
}  // namespace orbitane::app
