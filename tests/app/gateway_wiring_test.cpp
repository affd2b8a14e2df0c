// The gateway as setup starts it in the assembled application, and the probe commands reached
// through the real bridge.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "assembled_app.hpp"
#include "gateway/chat_server.hpp"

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

  std::string health = "http://127.0.0.1:" + std::to_string(*gw->port()) + "/api/health";
  EXPECT_EQ(call("probe_url", {{"url", health}}), true);
  EXPECT_EQ(call("probe_url", {{"url", "not a url"}}), false);
  EXPECT_EQ(call("verify_ocr_installation", Json::object()), false);
  EXPECT_EQ(call("probe_llama_health", {{"port", *gw->port()}}), false);  // no "ok" in quotes there
  EXPECT_EQ(call("verify_api_key", {{"baseUrl", "///"}, {"apiKey", "k"}}), 2);
}

}  // namespace
}  // namespace orbitane::app
