/*
 * Sends chat completions through a running gateway to a fake provider and checks both ends: what
 * the client receives and what the provider was sent. A request first passes the key check, is
 * then decoded and rewritten for the configured provider, and its answer comes back whole or line
 * by line. The fixture configures the provider before each test, but the access record is left to
 * the test, which must call access() before it uses a key of its own. Answers are scripted on the
 * fake provider beforehand and serve until replaced.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway_fixture.hpp"
#include "stream_client.hpp"
#include "support/fake_chat_provider.hpp"
#include "support/fault_server.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;

const std::string kToken = "orbitane-app-local-key";

// Members are destroyed in reverse order, so the gateway goes before the fake provider it may
// still be connected to. Keep fake_ declared ahead of g_.
class Relay : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a gateway
  // without its provider.
  void SetUp() override {
    ASSERT_EQ(g_.post("/api/config/set_ai_provider",
                      Json{{"api_endpoint", fake_.url("/provider/chat")}, {"api_key", "sk-prov"}, {"model", "m-prov"}}.dump())
                  ->status,
              200);
  }
  // ASSERT_EQ returns from this helper only. If the record is refused, the calling test is marked
  // as failed but runs on.
  void access(bool enabled, const std::string& key) {
    ASSERT_EQ(g_.post("/api/config/set_proxy_config", Json{{"enabled", enabled}, {"api_key", key}}.dump())->status, 200);
  }
  httplib::Result complete(const std::string& body, httplib::Headers h = {}) {
    return g_.post("/v1/chat/completions", body, std::move(h));
  }
  // post_stream takes a full address, whereas the fixture's own post takes a path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(g_.port()) + "/v1/chat/completions"; }

  test::FakeChatProvider fake_;
  GatewayFixture g_;
  // The model "orbitane" makes the gateway put in the configured model; another name is forwarded
  // as it is.
  const std::string plain_ = R"({"model":"orbitane","messages":[{"role":"user","content":"hi"}]})";
};

TEST_F(Relay, KeyChecks) {
  fake_.answer(FakeAnswer::plain(200, R"({"id":"1"})"));
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  // GoogleTest allows one stderr capture at a time, so each must be read back before the next
  // begins.
  testing::internal::CaptureStderr();
  auto r = complete(plain_);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ChatServer] 外部代理尚未初始化！"), std::string::npos);

  // The built-in token works from the application's pages even before any access record.
  EXPECT_EQ(complete(plain_, {{"Authorization", "Bearer " + kToken}, {"Origin", "http://asset.localhost"}})->status, 200);
  EXPECT_EQ(complete(plain_, {{"Authorization", "Bearer " + kToken}})->status, 200);  // the application
  // The token is no secret: a local program without the application's key, or a web site, may
  // not use it.
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>("https://orbitane.localhost"),
                                            std::optional<std::string>("https://site.example"), std::optional<std::string>("null")}) {
    httplib::Headers h = {{"Authorization", "Bearer " + kToken}};
    if (origin) h.emplace("Origin", *origin);
    testing::internal::CaptureStderr();
    // The last argument keeps the fixture from adding the application's key, which the calls above
    // rely on. A missing Origin is logged as "null", the same as an Origin that says null.
    r = g_.post("/v1/chat/completions", plain_, h, "application/json", false);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->status, 403) << origin.value_or("<none>");
    EXPECT_EQ(r->body, "");
    EXPECT_NE(err.find("[ChatServer] 拦截到非法伪造的跨站请求！Origin: " + origin.value_or("null")), std::string::npos) << err;
  }

  access(true, "local-key");
  // The key may come bare or after "Bearer ", and that word is matched with its capital. With the
  // right key the Origin no longer matters.
  for (const Case& c : std::vector<Case>{
           {"bearer", {{"Authorization", "Bearer local-key"}}, 200},
           {"bare", {{"Authorization", "local-key"}}, 200},
           {"lower-case bearer", {{"Authorization", "bearer local-key"}}, 401},
           {"wrong", {{"Authorization", "Bearer local-kez"}}, 401},
           {"none", {}, 401},
           {"any origin with the key", {{"Authorization", "Bearer local-key"}, {"Origin", "https://site.example"}}, 200},
       }) {
    testing::internal::CaptureStderr();
    r = complete(plain_, c.headers);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_NE(err.find("[ChatServer] 外部代理鉴权失败！"), std::string::npos) << c.name;
    }
    // "local-ke" begins both the right key and the wrong "local-kez", so one search covers what
    // the client sent as well as what is configured.
    EXPECT_EQ(err.find("local-ke"), std::string::npos) << "a key reached the log";
  }
  // A disabled record refuses even the right key. An enabled record with an empty key matches
  // nothing, neither a missing header nor a "Bearer " with nothing behind it.
  access(false, "local-key");
  EXPECT_EQ(complete(plain_, {{"Authorization", "Bearer local-key"}})->status, 401);
  access(true, "");
  EXPECT_EQ(complete(plain_)->status, 401);
  EXPECT_EQ(complete(plain_, {{"Authorization", "Bearer "}})->status, 401);
}

TEST_F(Relay, UpstreamBodyAndChoice) {
  access(true, "k");
  fake_.answer(FakeAnswer::plain(200, "{}"));
  ASSERT_EQ(complete(R"({"model":"orbitane","messages":[{"role":"user","content":"hi","b":{"z":1,"a":2}}],"top_p":0.1})",
                     {{"Authorization", "Bearer k"}})
                ->status,
            200);
  auto req = fake_.requests().back();
  EXPECT_EQ(req.target, "/provider/chat");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-prov");
  // The body is built anew from the decoded record: top_p is dropped, the absent max_tokens
  // becomes null and temperature gets 0.7. Inside messages unknown keys such as "b" survive, but
  // keys are sorted at each level, so {"z":1,"a":2} leaves as {"a":2,"z":1}.
  EXPECT_EQ(req.body,
            R"({"max_tokens":null,"messages":[{"b":{"a":2,"z":1},"content":"hi","role":"user"}],"model":"m-prov",)"
            R"("stream":false,"temperature":0.7})");
  // A given temperature of 1 stays the integer 1 and does not turn into 1.0.
  complete(R"({"model":"other-model","messages":null,"temperature":1,"max_tokens":5})", {{"Authorization", "Bearer k"}});
  EXPECT_EQ(fake_.requests().back().body,
            R"({"max_tokens":5,"messages":null,"model":"other-model","stream":false,"temperature":1})");
  // Numbers reach the provider as the client wrote them, never narrowed to a float.
  for (std::string t : {"0.7", "0.1", "1.5", "0", "2", "0.123456789012345", "1e-07"}) {
    complete(R"({"model":"m","messages":[{"n":0.3}],"temperature":)" + t + "}", {{"Authorization", "Bearer k"}});
    EXPECT_EQ(fake_.requests().back().body,
              R"({"max_tokens":null,"messages":[{"n":0.3}],"model":"m","stream":false,"temperature":)" + t + "}");
  }
  // Without messages the body fails to decode, so the client gets 422.
  EXPECT_EQ(complete(R"({"model":"m"})", {{"Authorization", "Bearer k"}})->status, 422);
}

TEST_F(Relay, ProviderConnectionsAreKeptBetweenCalls) {
  access(true, "k");
  // The calls run one after another, so one connection can carry them: three plain and two
  // streamed make five requests. A streamed answer has to leave the connection as reusable as a
  // plain one does.
  fake_.keep_alive(true);
  fake_.answer(FakeAnswer::plain(200, R"({"id":"1"})"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(complete(plain_, {{"Authorization", "Bearer k"}})->body, R"({"id":"1"})");
  fake_.answer(FakeAnswer::stream({"a"}));
  for (int i = 0; i < 2; ++i) {
    auto r = post_stream(url(), R"({"model":"orbitane","messages":[],"stream":true})", {{"Authorization", "Bearer k"}});
    EXPECT_EQ(r.end, http::Outcome::End::complete);
  }
  EXPECT_EQ(fake_.requests().size(), 5u);
  EXPECT_EQ(fake_.connections_accepted(), 1) << "each call made a connection of its own";
}

TEST_F(Relay, NoProviderIsAnErrorNotADefaultUpstream) {
  // This second gateway never went through SetUp and so has no provider. The fixture's fake stays
  // idle, and its empty request list shows that nothing was sent there.
  GatewayFixture fresh;
  ASSERT_EQ(fresh.post("/api/config/set_proxy_config", R"({"enabled":true,"api_key":"k"})")->status, 200);
  auto r = fresh.post("/v1/chat/completions", plain_, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->body.empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Relay, PlainAnswersPassThroughWithTheirStatus) {
  access(true, "k");
  // The trailing CR LF and blanks would vanish if the answer were parsed and written again, so
  // equality proves the bytes were copied. The content type is not copied: text/plain arrives as
  // application/json.
  std::string bytes = "{\"id\":\"x\",\"choices\":[{\"message\":{\"content\":\"\xE4\xB8\xAD\"}}]}\r\n  ";
  fake_.answer(FakeAnswer::plain(200, bytes, "text/plain"));
  auto r = complete(plain_, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, bytes);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

  // The provider's 401 keeps its body, which sets it apart from the gateway's own 401 with an
  // empty one.
  fake_.answer(FakeAnswer::plain(401, R"({"error":{"message":"Incorrect API key"}})"));
  r = complete(plain_, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":{"message":"Incorrect API key"}})");

  // Nothing listens on the port this gateway is pointed at. A connection that fails gives the
  // client a bare 500, and the reason goes to the log only.
  GatewayFixture other;
  ASSERT_EQ(other.post("/api/config/set_proxy_config", R"({"enabled":true,"api_key":"k"})")->status, 200);
  other.post("/api/config/set_ai_provider",
             Json{{"api_endpoint", "http://127.0.0.1:" + std::to_string(test::closed_port())}, {"api_key", ""}, {"model", "m"}}.dump());
  testing::internal::CaptureStderr();
  r = other.post("/v1/chat/completions", plain_, {{"Authorization", "Bearer k"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_NE(err.find("[ChatServer] 代理请求上游失败: "), std::string::npos);
}

TEST_F(Relay, StreamedAnswerDropsUsageLines) {
  access(true, "k");
  // This line is dropped together with its line feed, but the empty line that follows it stays.
  // That is why the expected body has one more "\n" after "\r\n\r\n".
  const std::string usage = "data: {\"id\":1,\"systemUsage\":{\"tokens\":3}}\n";
  FakeAnswer a;
  // Split anywhere, a multi-byte character included; CR LF kept; the usage key alone, in a comment
  // or in a "data:" line without the blank passes.
  std::string lines = "data: {\"choices\":[{\"delta\":{\"content\":\"中\"}}]}\r\n\r\n" + usage + "\n" +
                      ": \"systemUsage\" in a comment\n" + "data:{\"systemUsage\":1}\n" + "data: systemUsage\n";
  // Pieces of seven bytes cut through the usage key and across line ends, so the filter can decide
  // only on lines it has put together again.
  for (std::size_t i = 0; i < lines.size(); i += 7) a.send(lines.substr(i, 7));
  a.send("data: {\"systemUsage\":2}");  // a last line without a line feed
  fake_.answer(a);
  std::string body = R"({"model":"orbitane","messages":[],"stream":true})";
  auto r = post_stream(url(), body, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/event-stream");
  EXPECT_EQ(r.body, "data: {\"choices\":[{\"delta\":{\"content\":\"中\"}}]}\r\n\r\n\n: \"systemUsage\" in a comment\n"
                    "data:{\"systemUsage\":1}\ndata: systemUsage\n");
  EXPECT_TRUE(Json::parse(fake_.requests().back().body)["stream"].get<bool>());

  FakeAnswer rest;
  // An unfinished last line without the usage key must be flushed when the stream ends, not lost
  // while waiting for its line feed.
  rest.send("data: a\n").send("data: tail");
  fake_.answer(rest);
  EXPECT_EQ(post_stream(url(), body, {{"Authorization", "Bearer k"}}).body, "data: a\ndata: tail");

  fake_.answer(FakeAnswer{});
  EXPECT_EQ(post_stream(url(), body, {{"Authorization", "Bearer k"}}).body, "");

  // An upstream refusal keeps its status and body; a break cuts the answer off.
  fake_.answer(FakeAnswer::plain(429, R"({"error":"slow down"})"));
  r = post_stream(url(), body, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"slow down"})");
  FakeAnswer broken;
  // The line sent before the break still has to arrive. The client tells the cut from a normal
  // finish by End::failed.
  broken.send("data: one\n").pause(20ms).drop();
  fake_.answer(broken);
  r = post_stream(url(), body, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r.body, "data: one\n");
  EXPECT_EQ(r.end, http::Outcome::End::failed);
}

TEST_F(Relay, StreamedLinesLeaveAsTheyComeAndAHangUpReachesTheProvider) {
  access(true, "k");
  FakeAnswer a;
  // If the relay collected the lines, they would arrive together with gaps near zero; the 100 ms
  // bounds leave room below the 150 ms pauses. The stall keeps the provider from ending the answer
  // itself.
  a.send("data: 1\n\n").pause(150ms).send("data: 2\n\n").pause(150ms).send("data: 3\n\n").stall();
  fake_.answer(a);
  // The final 3 makes the client hang up after the third event.
  auto r = post_stream(url(), R"({"model":"orbitane","messages":[],"stream":true})", {{"Authorization", "Bearer k"}}, 3);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_GT(r.arrived[1] - r.arrived[0], 100ms);
  EXPECT_GT(r.arrived[2] - r.arrived[1], 100ms);
  // The wait gives up after three seconds, but the hang-up has to be seen in less than one.
  auto closed = fake_.wait_client_closed(3s);
  ASSERT_TRUE(closed);
  EXPECT_LT(*closed, 1000ms);
}

}  // namespace
}  // namespace orbitane::gateway
