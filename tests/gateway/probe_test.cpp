/*
 * Checks how the gateway decides who holds its port and what starting does with that verdict. A
 * probe asks the port's health route and sorts the holder into free, this gateway or another
 * program; the start function builds on the same distinction, staying silent beside its own kind
 * and logging a foreign holder. The last test covers the application's wrapper, whose stop has to
 * hold even when it comes before start.
 */
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "support/fault_server.hpp"
#include "support/silent_listener.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;

// Settings aimed at an occupied or chosen port, with both probe limits cut to 300 ms so that a
// holder that never answers costs the test little time.
GatewaySettings on_port(int port) {
  GatewaySettings s = test_settings();
  s.port = static_cast<std::uint16_t>(port);
  s.probe_connect_timeout = 300ms;
  s.probe_read_timeout = 300ms;
  return s;
}

// The fixed tail of the message logged for a foreign holder; the port number goes in front of it.
constexpr std::string_view kBusy = "被其他程序占用，ChatServer 无法启动";

TEST(PortProbe, TellsThisGatewayFromOtherPrograms) {
  GatewayFixture running;
  EXPECT_EQ(probe_port(on_port(running.port())), PortHolder::this_gateway);
  EXPECT_EQ(probe_port(on_port(test::closed_port())), PortHolder::free);

  test::FaultServer foreign;
  foreign.handle("/api/health", [](const httplib::Request&, httplib::Response& res, int) {
    res.status = 404;
    res.set_content("no", "text/plain");
  });
  EXPECT_EQ(probe_port(on_port(foreign.port())), PortHolder::other);

  // "200" in the first bytes is not enough: an answer that is not this gateway's health record.
  test::FaultServer lookalike;
  // The status is 200 and the body says "ok", as a health check of many programs might, and the
  // verdict must still be "other".
  lookalike.handle("/api/health", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_header("X-Id", "200");
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  EXPECT_EQ(probe_port(on_port(lookalike.port())), PortHolder::other);

  test::SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_port(on_port(silent.port())), PortHolder::other);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe really waited for its 300 ms limit, with some slack for
  // timers; the upper one shows that it does not hang on a silent holder.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(PortProbe, StartTaskEndsQuietlyBesideItselfAndLogsAForeignHolder) {
  GatewayFixture running;
  Runtime rt{Runtime::Options{1, 2}};
  auto kb = std::make_shared<kb::KnowledgeBaseState>();

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // The port belongs to the running fixture, so a second start gives no server and must print
  // nothing on either stream.
  auto second = start_chat_server(kb, running.base_dir(), on_port(running.port()), rt);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  test::SilentListener silent;
  testing::internal::CaptureStderr();
  auto third = start_chat_server(kb, running.base_dir(), on_port(silent.port()), rt);
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(third);
  EXPECT_NE(err.find("[ChatServer] ⚠️ 端口 " + std::to_string(silent.port()) + " " + std::string(kBusy)), std::string::npos)
      << err;

  // A free port: the server starts there, with its three lines in order.
  int port = test::free_port();
  testing::internal::CaptureStdout();
  auto fourth = start_chat_server(kb, running.base_dir(), on_port(port), rt);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->port(), port);
  auto a = out.find("[ChatServer] 默认 app_data_dir: ");
  auto b = out.find("[ChatServer] 本地 AI 对话代理服务启动中: http://127.0.0.1:" + std::to_string(port));
  auto c = out.find("[ChatServer] ✅ 服务已启动，监听 http://127.0.0.1:" + std::to_string(port));
  // npos is the largest size_t, so a missing first or second line already breaks the chain of
  // comparisons. A missing third line would pass it, which is why c is checked separately.
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << out;
  fourth->stop();
}

TEST(PortProbe, ApplicationGatewayStopsEvenWhenStoppedFirst) {
  Runtime rt{Runtime::Options{1, 2}};
  test::TempDir dir;
  Gateway stopped_first(test_settings());
  // A stop that comes first is remembered: the later start opens no port.
  stopped_first.stop();
  stopped_first.start(std::make_shared<kb::KnowledgeBaseState>(), dir.path(), rt);
  EXPECT_FALSE(stopped_first.port());

  Gateway g(test_settings());
  g.start(std::make_shared<kb::KnowledgeBaseState>(), dir.path(), rt);
  ASSERT_TRUE(g.port());
  // This client sends no gateway key, so the health route has to answer without one.
  httplib::Client c("127.0.0.1", *g.port());
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  g.stop();
  // After stop the request must fail outright, with no HTTP response at all.
  EXPECT_FALSE(c.Get("/api/health"));
}

}  // namespace
}  // namespace orbitane::gateway
