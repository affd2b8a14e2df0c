/*
 * Sends chats to the gateway's streaming route and plays the AI provider with a fake that can
 * pause, break off or stall at a chosen byte. A question goes from chat() through the gateway to
 * the fake, whose deltas come back to the client as "chunk" events, closed by one "done" or one
 * "error" event. The tests look at both ends: the events and their arrival times on the client's
 * side, the request and the connection on the provider's. Those that need other timeouts replace
 * the gateway with one built from changed settings.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway_fixture.hpp"
#include "stream_client.hpp"
#include "support/fake_chat_provider.hpp"
#include "support/fault_server.hpp"
#include "support/silent_listener.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using Events = std::vector<std::string>;

// As api_key in a request this value asks the gateway to put in the endpoint, key and model of the
// active provider. With no provider set it is passed on like an ordinary key.
const std::string kMarker = "__CJKYBCWW_HYPYLL_VJHNXD_OASHNW__";
// Expected as the system message when a request has no system_prompt. An empty system_prompt is a
// given value and doesn't bring this text back.
const std::string kDefaultPrompt = "你是一个智能助手，请根据用户的问题提供准确、有帮助的回答。";

class ChatStream : public ::testing::Test {
 protected:
  // Reads the address of fake_ and is called while g_ is being initialised, so fake_ has to stay
  // declared before g_.
  GatewaySettings settings() {
    GatewaySettings s = test_settings();
    s.default_chat_endpoint = fake_.url("/default");
    return s;
  }
  StreamAnswer chat(Json body, http::Headers h = {}, std::size_t hang_up_after = 0) {
    // Adds the fake's address when the key is missing. A null counts as present, which lets a test
    // send null and reach the default endpoint.
    if (!body.contains("api_endpoint")) body["api_endpoint"] = fake_.url();
    h.emplace_back("X-Orbitane-Gateway-Key", kAppKey);
    return post_stream(url(), body.dump(), h, hang_up_after);
  }
  // Asks g_ for its port at each call, so it stays right after a test has replaced the gateway.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(g_->port()) + "/api/chat/stream"; }
  Json last_upstream_body() {
    auto r = fake_.requests();
    return r.empty() ? Json() : Json::parse(r.back().body);
  }

  test::FakeChatProvider fake_;
  std::unique_ptr<GatewayFixture> g_ = std::make_unique<GatewayFixture>(settings());
};

TEST_F(ChatStream, ChunksInOrderThenDoneAndTheUpstreamRequest) {
  // The empty third delta must not become an event: four deltas give three chunks and then the
  // end.
  fake_.answer(FakeAnswer::stream({"Hel", "lo", "", " world"}));
  auto a = chat({{"question", "hi"}, {"api_endpoint", nullptr}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/event-stream");
  EXPECT_EQ(a.events, (Events{R"({"chunk":"Hel"})", R"({"chunk":"lo"})", R"({"chunk":" world"})", R"({"done":true})"}));
  // The raw framing of one event: 6 characters for "data: ", 15 for the JSON and 2 line feeds make
  // 23.
  EXPECT_EQ(a.body.substr(0, 23), "data: {\"chunk\":\"Hel\"}\n\n");

  ASSERT_EQ(fake_.requests().size(), 1u);
  auto req = fake_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/default");  // no endpoint given: the default one
  // The header is sent without a key too, with nothing after "Bearer ".
  EXPECT_EQ(req.header("authorization"), "Bearer ");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, R"({"messages":[{"content":")" + kDefaultPrompt +
                          R"(","role":"system"},{"content":"hi","role":"user"}],"model":"deepseek-chat",)"
                          R"("stream":true,"temperature":0.7})");
}

TEST_F(ChatStream, MessagesHistoryWindowAndGivenValues) {
  Json history = Json::array();
  // 25 messages with their number as the text, so the kept ones can be told apart. The seventh has
  // another role, to show that roles pass through unchanged.
  for (int i = 1; i <= 25; ++i) history.push_back({{"role", i == 7 ? "tool" : "user"}, {"content", std::to_string(i)}});
  fake_.answer(FakeAnswer::stream({"ok"}));
  chat({{"question", "q"}, {"system_prompt", ""}, {"history", history}, {"api_key", "sk-1"}, {"model", ""}});
  Json body = last_upstream_body();
  // The system message, the last 20 of the history and the question: 1 + 20 + 1. The history kept
  // is 6 to 25, so "6" stands at place 1 and "25" at place 20.
  ASSERT_EQ(body["messages"].size(), 22u);
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", ""}}));
  EXPECT_EQ(body["messages"][1]["content"], "6");
  EXPECT_EQ(body["messages"][2]["role"], "tool");
  EXPECT_EQ(body["messages"][20]["content"], "25");
  EXPECT_EQ(body["messages"][21], (Json{{"role", "user"}, {"content", "q"}}));
  // An empty model is passed on as given; the default applies to a missing one.
  EXPECT_EQ(body["model"], "");
  EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer sk-1");
}

TEST_F(ChatStream, UpstreamFailuresBecomeErrorEvents) {
  fake_.answer(FakeAnswer::plain(401, R"({"error":"bad key"})"));
  // The provider's body is quoted inside the JSON of the event, hence the escaped quotation marks.
  EXPECT_EQ(chat({{"question", "q"}}).events, Events{R"({"error":"AI API 响应 HTTP 401: {\"error\":\"bad key\"}"})"});
  fake_.answer(FakeAnswer::plain(500, "oops", "text/plain"));
  auto a = chat({{"question", "q"}});
  // The client's stream has status 200 even when the provider failed; the failure is told in the
  // event alone.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.events, Events{R"({"error":"AI API 响应 HTTP 500: oops"})"});

  // A break in the middle: the chunks sent stay sent, then the read error.
  FakeAnswer broken;
  // The pause lets the first delta get through by itself. The half line after it is cut off by the
  // drop and must not turn into a chunk.
  broken.send(FakeAnswer::delta("one")).pause(30ms).send("data: {\"choi").drop();
  fake_.answer(broken);
  a = chat({{"question", "q"}});
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[0], R"({"chunk":"one"})");
  EXPECT_TRUE(a.events[1].starts_with(R"({"error":"流读取失败: )")) << a.events[1];

  // Nothing listens on this port, so the connection is refused before there is an answer to read.
  // That, like an endpoint that is no URL, is a failed request and not a failed read.
  a = chat({{"question", "q"}, {"api_endpoint", "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x"}});
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_TRUE(a.events[0].starts_with(R"({"error":"AI API 请求失败: )")) << a.events[0];
  a = chat({{"question", "q"}, {"api_endpoint", "not a url"}});
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_TRUE(a.events[0].starts_with(R"({"error":"AI API 请求失败: )")) << a.events[0];
}

TEST_F(ChatStream, LinesSplitAnywhereCrLfAndBothDataSpellings) {
  // "中文" is E4 B8 AD E6 96 87: cut inside both characters, and between the CR and the LF.
  std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"中文\"}}]}\r\n";
  FakeAnswer a;
  // The first 40 bytes end after E4, the first byte of 中. Decoding the pieces one by one would
  // spoil the character; bytes have to be gathered until the line is complete.
  a.send(line.substr(0, 40)).pause(20ms).send(line.substr(40, 2)).pause(20ms).send(line.substr(42, 3));
  // The line has 52 bytes, so the 6 from place 45 end on the CR, and its LF opens the next piece.
  a.pause(20ms).send(line.substr(45, line.size() - 46)).pause(20ms).send("\n\r\n");
  a.send("data:{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n");
  a.send("data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n");
  // None of these lines yields text: a comment, another field, data that isn't JSON, an empty
  // choices list and a number as content. They are passed over and the stream goes on.
  a.send(": comment\nevent: message\ndata: not json\ndata: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":{\"content\":7}}]}\n");
  // The marker is recognised without the space too, and the delta behind it is ignored.
  a.send("data:[DONE]\n").send(FakeAnswer::delta("after the end"));
  fake_.answer(a);
  EXPECT_EQ(chat({{"question", "q"}}).events, (Events{R"({"chunk":"中文"})", R"({"chunk":"x"})", R"({"done":true})"}));

  // A plain JSON answer with a success status has no chunk; a rest without a line feed is dropped.
  fake_.answer(FakeAnswer::plain(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
  EXPECT_EQ(chat({{"question", "q"}}).events, Events{R"({"done":true})"});
  FakeAnswer tail;
  // The second delta has no line feed when the connection ends, so it never becomes a line. The
  // chat still finishes with "done" and not with an error.
  tail.send(FakeAnswer::delta("a")).send("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}");
  fake_.answer(tail);
  EXPECT_EQ(chat({{"question", "q"}}).events, (Events{R"({"chunk":"a"})", R"({"done":true})"}));
}

TEST_F(ChatStream, EachDeltaLeavesBeforeTheNextArrives) {
  FakeAnswer a;
  for (int i = 0; i < 4; ++i) a.send(FakeAnswer::delta("d" + std::to_string(i))).pause(150ms);
  a.send("data: [DONE]\n\n");
  fake_.answer(a);
  auto r = chat({{"question", "q"}});
  ASSERT_EQ(r.events.size(), 5u);
  for (std::size_t i = 1; i < 4; ++i) {
    // Deltas are sent 150 ms apart; 100 ms leaves room for scheduling. If the gateway gathered
    // them, they would arrive together and the gaps would be near zero.
    EXPECT_GT(r.arrived[i] - r.arrived[i - 1], 100ms) << "event " << i << " was held back";
  }
}

TEST_F(ChatStream, MarkerKeyTakesTheActiveProviderForAppPages) {
  // Set through the route, as the app does it, so the test also covers the way from that setting
  // to the chat.
  ASSERT_EQ(g_->post("/api/config/set_ai_provider",
                     Json{{"api_endpoint", fake_.url("/provider")}, {"api_key", "sk-prov"}, {"model", "m-prov"}}.dump())
                ->status,
            200);
  fake_.answer(FakeAnswer::stream({"x"}));
  testing::internal::CaptureStdout();
  // Runs once without an Origin header and once with that of an app page; both may use the
  // provider.
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>("http://asset.localhost")}) {
    http::Headers h;
    if (origin) h.emplace_back("Origin", *origin);
    // The request names a model and an endpoint of its own. With the marker key both give way to
    // the provider's, so the provider's key can't be sent to an address the caller picked.
    auto a = chat({{"question", "q"}, {"api_key", kMarker}, {"model", "mine"}, {"api_endpoint", fake_.url("/own")}}, h);
    EXPECT_EQ(a.events.back(), R"({"done":true})");
    auto req = fake_.requests().back();
    EXPECT_EQ(req.target, "/provider");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-prov");
    EXPECT_EQ(Json::parse(req.body)["model"], "m-prov");
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ChatServer] 拦截到独立应用请求，已使用全局代理配置: Model = m-prov"), std::string::npos);
  EXPECT_EQ(out.find("sk-prov"), std::string::npos);  // the key is never logged

  // Another origin may not use the chat at all, so never the provider's key.
  std::size_t before = fake_.requests().size();
  // Browsers send the word "null" for pages without a real origin, such as sandboxed frames, so it
  // must be refused like a foreign site.
  for (std::string origin : {"https://site.example", "null"}) {
    auto a = chat({{"question", "q"}, {"api_key", kMarker}}, {{"Origin", origin}});
    EXPECT_EQ(a.status, 403);
  }
  // The refusal comes before the provider is contacted: the number of requests hasn't changed.
  EXPECT_EQ(fake_.requests().size(), before);
}

TEST_F(ChatStream, MarkerWithoutProviderGoesOutAsItIs) {
  fake_.answer(FakeAnswer::plain(401, "unknown key"));
  testing::internal::CaptureStderr();
  auto a = chat({{"question", "q"}, {"api_key", kMarker}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ChatServer] 警告: 收到独立应用请求，但全局 AI 代理配置尚未初始化！"), std::string::npos);
  EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer " + kMarker);
  EXPECT_EQ(a.events, Events{R"({"error":"AI API 响应 HTTP 401: unknown key"})"});
}

TEST_F(ChatStream, RetrievalProblemsOnlyLog) {
  fake_.answer(FakeAnswer::stream({"a"}));
  testing::internal::CaptureStderr();
  // Retrieval is asked for, but no embedding model is loaded. The problem goes to the log and the
  // chat is answered without added context, so the system message is the plain default.
  auto a = chat({{"question", "q"}, {"rag_enabled", true}, {"kb_project_id", "p1"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ChatServer] Embedding 失败: Model not initialized"), std::string::npos) << err;
  EXPECT_EQ(a.events.back(), R"({"done":true})");
  EXPECT_EQ(last_upstream_body()["messages"][0]["content"], kDefaultPrompt);

  testing::internal::CaptureStderr();
  chat({{"question", "q"}, {"rag_enabled", true}});
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Embedding"), std::string::npos) << "no project, no retrieval";
}

TEST_F(ChatStream, SilentUpstreamTimesOut) {
  GatewaySettings s = settings();
  s.upstream_idle_timeout = 300ms;
  // The timeout is read from the settings the gateway is built with, so a new gateway is needed.
  // Later calls of chat() reach it through url().
  g_ = std::make_unique<GatewayFixture>(s);
  test::SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto a = chat({{"question", "q"}, {"api_endpoint", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"}});
  ASSERT_EQ(a.events.size(), 1u);
  // Silence before the response begins is a failed request; silence after the first chunk, in the
  // second half, is a failed read. The idle timeout covers both.
  EXPECT_TRUE(a.events[0].starts_with(R"({"error":"AI API 请求失败: )")) << a.events[0];
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  FakeAnswer stalls;
  stalls.send(FakeAnswer::delta("a")).stall();
  fake_.answer(stalls);
  a = chat({{"question", "q"}});
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_TRUE(a.events[1].starts_with(R"({"error":"流读取失败: )")) << a.events[1];
}

TEST_F(ChatStream, ClientHangUpAbortsASilentUpstream) {
  FakeAnswer stalls;
  stalls.send(FakeAnswer::delta("first")).stall();
  fake_.answer(stalls);
  // The last argument makes the client close its connection after one event.
  auto a = chat({{"question", "q"}}, {}, 1);
  EXPECT_EQ(a.events, Events{R"({"chunk":"first"})"});
  auto closed = fake_.wait_client_closed(3s);
  // The provider sends nothing more, so the gateway can't learn of the hang-up by failing to pass
  // on a next chunk. It has to watch the client while it waits.
  ASSERT_TRUE(closed) << "the upstream request was left open";
  EXPECT_LT(*closed, 1000ms);
}

// An answer read to its end after the end marker leaves the provider's connection for the next
// chat; a tail that does not end in time is cut off, while the client's answer ended at the marker.
TEST_F(ChatStream, ProviderConnectionsAreKeptAndASlowTailIsCutOff) {
  GatewaySettings s = settings();
  s.upstream_tail_time = 3s;
  g_ = std::make_unique<GatewayFixture>(s);
  fake_.keep_alive(true);
  fake_.answer(FakeAnswer::stream({"a", "b"}));
  for (int i = 0; i < 3; ++i) {
    auto a = chat({{"question", "q"}});
    EXPECT_EQ(a.events, (Events{R"({"chunk":"a"})", R"({"chunk":"b"})", R"({"done":true})"}));
    EXPECT_EQ(a.end, http::Outcome::End::complete);
  }
  EXPECT_EQ(fake_.requests().size(), 3u);
  // Three chats over one connection: the gateway read each answer to its end, which HTTP requires
  // before a connection can be used again.
  EXPECT_EQ(fake_.connections_accepted(), 1) << "each chat made a provider connection of its own";

  FakeAnswer tail;
  // Behind the end marker comes one more delta and then silence, so the answer as HTTP sees it
  // stays unfinished.
  tail.send(FakeAnswer::delta("a")).send("data: [DONE]\n\n").send(FakeAnswer::delta("after the end")).stall();
  fake_.answer(tail);
  auto a = chat({{"question", "q"}});
  EXPECT_EQ(a.events, (Events{R"({"chunk":"a"})", R"({"done":true})"}));
  EXPECT_EQ(a.end, http::Outcome::End::complete);
  // A wait of 0 ms just asks for the present state: the client has its complete answer while the
  // provider's connection is still open.
  EXPECT_FALSE(fake_.wait_client_closed(0ms)) << "the client's answer waited for the provider's tail";
  auto closed = fake_.wait_client_closed(10s);
  ASSERT_TRUE(closed) << "the tail was read for ever";
  // The lower bound shows that the tail was given its time and not cut off at the marker; it lies
  // a second under the 3 s set above.
  EXPECT_GE(*closed, 2s);
}

TEST_F(ChatStream, StoppingTheServerEndsOpenStreams) {
  FakeAnswer stalls;
  stalls.send(FakeAnswer::delta("first")).stall();
  fake_.answer(stalls);
  // The chat blocks on the stalled stream, so it runs in a thread while the test stops the server.
  std::thread client([&] { chat({{"question", "q"}}); });
  ASSERT_TRUE(fake_.wait_requests(1));
  // The provider has the request by now; the short sleep gives the first chunk time to reach the
  // client, so that the stop meets an open stream.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  g_->server().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Returns once the client's stream has ended, so a stream left open by the stop would hang the
  // test here.
  client.join();
  EXPECT_TRUE(fake_.wait_client_closed(2s));
}

}  // namespace
}  // namespace orbitane::gateway
