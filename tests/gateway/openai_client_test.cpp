// The relay as users' tools meet it: the official OpenAI client library (Node) against the gateway,
// with the fake provider behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/json.hpp"
#include "gateway_fixture.hpp"
#include "support/fake_chat_provider.hpp"

namespace orbitane::gateway {
namespace {

using test::FakeAnswer;

// Collects the command's stdout until end of file. A failed popen gives an empty string and the
// exit status is not reported, so callers judge by the output.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(OpenAiClientLibrary, UsesTheRelayPlainStreamedAndFailing) {
  const std::filesystem::path dir = std::filesystem::path(ORBITANE_SOURCE_DIR) / "tests/gateway/openai_client";
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/openai/package.json")) << "run scripts/setup";

  test::FakeChatProvider fake;
  // The three answers are given in the order the script makes its calls: plain, streamed, then
  // refused with 429.
  fake.answer(FakeAnswer::plain(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m-prov",)"
                                     R"("choices":[{"index":0,"finish_reason":"stop",)"
                                     R"("message":{"role":"assistant","content":"hello there"}}]})"));
  FakeAnswer stream;
  stream.send("data: {\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n");
  stream.send("data: {\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n");
  // A chunk with a foreign field and empty choices, placed between two text chunks: the stream has
  // to carry on past it to "lo".
  stream.send("data: {\"id\":\"c2\",\"systemUsage\":{\"total\":3},\"choices\":[]}\n\n");
  stream.send("data: {\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n");
  stream.send("data: [DONE]\n\n");
  fake.answer(stream);
  fake.answer(FakeAnswer::plain(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"));

  GatewayFixture g;
  // Both settings must be in place before the script runs: the first points the relay at the fake
  // provider, the second turns the relay on and sets the local key its users present.
  ASSERT_EQ(g.post("/api/config/set_ai_provider",
                   Json{{"api_endpoint", fake.url()}, {"api_key", "sk-prov"}, {"model", "m-prov"}}.dump())
                ->status,
            200);
  ASSERT_EQ(g.post("/api/config/set_proxy_config", R"({"enabled":true,"api_key":"local-key"})")->status, 200);

  std::string base = "http://127.0.0.1:" + std::to_string(g.port()) + "/v1";
  // Stderr is merged in so that a Node failure shows up in the assertion messages below.
  std::string out = run_command("node " + (dir / "relay_client.mjs").string() + " " + base + " local-key 2>&1");
  // Anything printed before the report is skipped by searching for its first key. The rest has to
  // parse as JSON, so the report must come last in the output.
  auto start = out.find("{\"plain\"");
  ASSERT_NE(start, std::string::npos) << "the client said: " << out;
  auto parsed = parse_json(out.substr(start));
  ASSERT_TRUE(parsed) << "the client said: " << out;
  Json seen = *parsed;
  EXPECT_EQ(seen["plain"], "hello there");
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. Four data chunks went out, yet three pieces are expected, because the one with empty
  // choices adds none.
  EXPECT_EQ(seen["stream"], (Json{"", "Hel", "lo"}));
  // The fake provider was given no 401 answer, so this status comes from the gateway itself.
  EXPECT_EQ(seen["wrong_key"], 401);
  EXPECT_EQ(seen["refused"]["status"], 429);
  EXPECT_NE(seen["refused"]["message"].get<std::string>().find("Rate limit reached"), std::string::npos);
  EXPECT_EQ(seen["models"], (Json{"orbitane"}));

  // What the library sent went on with the provider's key and model.
  auto sent = fake.requests();
  // Three requests for three answers: the wrong-key call and the model list never reached the
  // provider, and the 429 was not tried again.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-prov");
  Json first = Json::parse(sent[0].body);
  EXPECT_EQ(first["model"], "m-prov");
  EXPECT_EQ(first["stream"], false);
  EXPECT_TRUE(Json::parse(sent[1].body)["stream"].get<bool>());
}

}  // namespace
}  // namespace orbitane::gateway
