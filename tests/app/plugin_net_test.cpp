// The HTTP, shell and opener plug-ins through the real bridge: a loopback fault server, real
// child processes, the sim launcher.
#include <gtest/gtest.h>

#include <fstream>

#include "core/http_client.hpp"
#include "platform/sim/launcher.hpp"
#include "plugin_fixture.hpp"
#include "support/fault_server.hpp"

namespace orbitane::app {
namespace {

using Net = PluginTest;

// A request goes through steps tied together by one number. "fetch" checks the request and answers
// a resource id, "fetch_send" answers the status, and "fetch_read_body" hands out the body piece
// by piece until a piece is empty. The small body is read to its end, the big one is given up
// halfway.
TEST_F(Net, AStreamedBodyReadInPiecesThenCancelled) {
  test::FaultServer server;
  // 12 MiB. Three reads of at most 1 MiB take 3 MiB at the most, so the body is still unfinished
  // when it is cancelled.
  const std::uint64_t size = 12u << 20;
  server.serve("/big", test::Resource::pattern(size));
  server.serve("/small", test::Resource::text("hello"));

  Json rid = value("plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", server.url("/small")},
                                                            {"headers", Json::array({Json::array({"X-Test", "1"})})}}}});
  ASSERT_TRUE(rid.is_number()) << rid;
  Json head = value("plugin:http|fetch_send", {{"rid", rid}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["rid"], rid);
  EXPECT_EQ(value("plugin:http|fetch_read_body", {{"rid", rid}}), "bytes: hello");
  // The end of the body is a successful answer with no bytes. It is not an error, and the id is
  // still accepted for this read.
  EXPECT_EQ(value("plugin:http|fetch_read_body", {{"rid", rid}}), "bytes: ");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Test"), "1");

  // Method and headers may be left out.
  rid = value("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/big")}}}});
  ASSERT_EQ(value("plugin:http|fetch_send", {{"rid", rid}})["status"], 200);
  std::string got;
  for (int i = 0; i < 3; ++i) {
    Reply piece = call("plugin:http|fetch_read_body", {{"rid", rid}});
    ASSERT_EQ(piece.status, 200);
    // An empty piece would mean the end of the body, which cannot come within three reads.
    ASSERT_FALSE(piece.body.empty());
    // 1 MiB is only the upper bound. How much a read brings depends on what has arrived, so no
    // exact size is expected.
    EXPECT_LE(piece.body.size(), 1u << 20);
    got += piece.body;
  }
  // Comparing with the same stretch of the pattern shows a lost, repeated or swapped piece,
  // however the body was cut up.
  EXPECT_EQ(got, test::Resource::pattern(size).slice(0, got.size()));
  // Cancelling answers null and gives up the id, so the next read fails with the id in its
  // message.
  EXPECT_EQ(value("plugin:http|fetch_cancel_body", {{"rid", rid}}), nullptr);
  EXPECT_EQ(value("plugin:http|fetch_read_body", {{"rid", rid}}), "error: resource id " + rid.dump() + " is invalid");
}

TEST_F(Net, AddressesOutsideTheScopeAreRefusedBeforeAnyConnection) {
  test::FaultServer server;
  server.serve("/x", test::Resource::text("x"));
  // Only plain http is admitted for 127.0.0.1.
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(value("plugin:http|fetch", {{"clientConfig", {{"url", https}}}}),
            "error: url not allowed on the configured scope: " + https);
  EXPECT_EQ(value("plugin:http|fetch", {{"clientConfig", {{"url", "https://example.com/"}}}}),
            "error: url not allowed on the configured scope: https://example.com/");
  // Taken before "/hop" is asked, so it covers both refusals above. The first of them named this
  // server's own port.
  EXPECT_EQ(server.requests().size(), 0u);
  // A redirect is checked like the first address.
  server.serve("/hop", test::Resource::text(""), [&](int, const httplib::Request&) {
    test::Reply r;
    r.status = 302;
    // The target is the https address already refused above, so only the way of reaching it is
    // new.
    r.location = https;
    return r;
  });
  // "/hop" itself is within the scope, so "fetch" still answers an id. The refusal comes from
  // "fetch_send", when the redirect turns up.
  Json rid = value("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/hop")}}}});
  EXPECT_EQ(value("plugin:http|fetch_send", {{"rid", rid}}), "error: url not allowed on the configured scope: " + https);
  // The one request is "/hop". The redirect's target was not asked for.
  EXPECT_EQ(server.requests().size(), 1u);
  // This address is admitted, so the error can only come from the method: a space may not stand in
  // an HTTP method name.
  EXPECT_EQ(value("plugin:http|fetch", {{"clientConfig", {{"method", "GE T"}, {"url", server.url("/x")}}}}),
            "error: invalid HTTP method GE T");
  // Sent as it is, the value would end its own line and add a second header, "C: d".
  EXPECT_EQ(value("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/x")}, {"headers", Json::array({Json::array({"A", "b\r\nC: d"})})}}}}),
            "error: invalid header: a line break or NUL in a header");
}

TEST_F(Net, ASavedProviderIsAdmittedWhileSavedAndReachedByItsMappedName) {
  test::FaultServer server;
  server.serve("/v1/models", test::Resource::text("models"));
  const std::string port = std::to_string(server.port());
  const std::string base = "http://llm.example.test:" + port + "/v1";
  // An entry is name, port and address: this name on this port connects to 127.0.0.1. The map is
  // set by a free function, not through the app, so the test empties it at its end.
  http::set_host_map({"llm.example.test:" + port + ":127.0.0.1"});
  auto fetch = [&](const std::string& url) { return value("plugin:http|fetch", {{"clientConfig", {{"url", url}}}}); };
  // A mapped name alone admits nothing. The scope is checked against the address as written.
  EXPECT_EQ(fetch(base + "/models"), "error: url not allowed on the configured scope: " + base + "/models");

  ASSERT_EQ(value("plugin_model_update_providers",
                  {{"providers", {{"custom_1", {{"name", "Mine"}, {"baseUrl", base}}}}}, {"activeProviderId", "custom_1"}}),
            nullptr);
  // The same address as before now gets an id, because it lies below the saved base address.
  Json rid = fetch(base + "/models");
  ASSERT_TRUE(rid.is_number()) << rid;
  EXPECT_EQ(value("plugin:http|fetch_send", {{"rid", rid}})["status"], 200);
  EXPECT_EQ(value("plugin:http|fetch_read_body", {{"rid", rid}}), "bytes: models");
  ASSERT_EQ(server.requests().size(), 1u);
  // The mapping changes only where the connection goes. The server still sees the name and port of
  // the address.
  EXPECT_EQ(server.requests()[0].header("Host"), "llm.example.test:" + port);
  // Only below the base path.
  EXPECT_EQ(fetch("http://llm.example.test:" + port + "/admin"),
            "error: url not allowed on the configured scope: http://llm.example.test:" + port + "/admin");

  // Saving an empty set removes the provider, and the next "fetch" is refused again without a
  // restart.
  ASSERT_EQ(value("plugin_model_update_providers", {{"providers", Json::object()}, {"activeProviderId", ""}}), nullptr);
  EXPECT_EQ(fetch(base + "/models"), "error: url not allowed on the configured scope: " + base + "/models");
  http::set_host_map({});
}

TEST_F(Net, ShellRunsOnlyTheScopesProgramsWithAnArgumentList) {
  // Node puts the first argument after the script at process.argv[1]. A shell in between would
  // have run the "touch" and expanded the star, but the text comes back unchanged. An exit code of
  // 3 is part of a normal answer, not an error.
  Json out = value("plugin:shell|execute",
                   {{"program", "node"}, {"args", {"-e", "console.log(process.argv[1]); console.error('e'); process.exit(3)", "$(touch x); *"}}});
  EXPECT_EQ(out, (Json{{"code", 3}, {"signal", nullptr}, {"stdout", "$(touch x); *\n"}, {"stderr", "e\n"}})) << out;
  EXPECT_EQ(value("plugin:shell|execute", {{"program", "python"}, {"args", {"-c", "1"}}}),
            "error: program not allowed on the configured shell scope: python");
  // "cmd" is the POSIX shell here; "powershell" is pwsh, not part of Debian.
  EXPECT_EQ(value("plugin:shell|execute", {{"program", "cmd"}, {"args", {"-c", "printf hi; printf e >&2; exit 4"}}}),
            (Json{{"code", 4}, {"signal", nullptr}, {"stdout", "hi"}, {"stderr", "e"}}));
  // Unlike "python", this name passes the scope and fails only when the process is started. The
  // expected text therefore needs a machine without pwsh.
  EXPECT_EQ(value("plugin:shell|execute", {{"program", "powershell"}, {"args", {"-Command", "Get-Date"}}}),
            "error: cannot start pwsh: No such file or directory");
}

TEST_F(Net, TheOpenerHandsAdmittedTargetsToTheDesktop) {
  // A cast to a reference throws when the launcher is of another type, so the test stops here
  // instead of going on with a null pointer.
  auto& launcher = dynamic_cast<platform::SimLauncher&>(*app().state<platform::Platform>()->launcher);
  const std::string file = (data_.path() / "doc.txt").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // opened by path.
  std::ofstream(file) << "x";
  struct Case {
    std::string command;
    Json args;
    Json answer;
  } cases[] = {
      {"plugin:opener|open_url", {{"url", "https://example.com/a?b=1"}}, nullptr},
      {"plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, nullptr},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "error: url not allowed on the configured scope: file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "orbitane://x"}}, "error: url not allowed on the configured scope: orbitane://x"},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "/bin/sh"}},
       "error: opening with a named program is not allowed"},
      {"plugin:opener|open_path", {{"path", file}}, nullptr},
      {"plugin:opener|open_path", {{"path", "relative"}}, "error: forbidden path: relative"},
      {"plugin:opener|reveal_item_in_dir", {{"path", file}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  // Of the eight cases the four admitted ones appear, in the order they were made, and the four
  // refused ones left no call. Revealing a file opens the folder that holds it.
  EXPECT_EQ(launcher.calls(), (std::vector<std::string>{"open https://example.com/a?b=1", "open mailto:someone@example.com",
                                                        "open " + file, "open " + data_.path().string()}));
}

}  // namespace
}  // namespace orbitane::app
