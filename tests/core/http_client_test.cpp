/*
 * Tests the HTTP client against local servers: sending and streaming, redirects, time limits,
 * cancelling, host maps, certificates, proxies and the refusal of malformed input. perform hands
 * the response to the on_head and on_body handlers as it arrives and reports how it ended in an
 * Outcome; fetch collects the body and returns it or an error. The host map and the proxy variable
 * are state of the whole process, so the tests that set them clear them again at once.
 */
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "support/fault_server.hpp"

namespace orbitane::http {
namespace {
using namespace std::chrono_literals;
using test::FaultServer;
using test::Reply;
using test::Resource;

// The connect limit is generous and the read limit short, so a stall is detected in 300 ms.
// max_redirects is left alone, so the redirect test sees the default.
ClientOptions fast() {
  ClientOptions o;
  o.connect_timeout = 2s;
  o.read_timeout = 300ms;
  return o;
}

// Builds a client and passes its ownership to the caller. A failed creation is recorded as a test
// failure with its error text.
std::unique_ptr<Client> client(ClientOptions o = fast()) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error();
  return std::move(*c);
}

TEST(HttpClient, PostsHeadersAndBodyAndStreamsTheAnswer) {
  FaultServer server;
  server.handle("/echo", [](const httplib::Request& req, httplib::Response& res, int) {
    res.status = 201;
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_content(req.method + " " + req.body, "text/plain");
  });
  auto c = client();
  Request req{.method = "POST", .url = server.url("/echo"), .headers = {{"Content-Type", "application/json"}},
              .body = R"({"a":1})"};
  std::string body;
  int head_calls = 0;
  Handlers h{.on_head = [&](const Response& r) {
               ++head_calls;
               EXPECT_EQ(r.status, 201);
               // Header lookup ignores case: the server set it as X-Seen-Type.
               EXPECT_EQ(r.header("x-seen-type"), "application/json");
               // The answer is "POST " with 5 characters and the JSON with 7, hence 12.
               EXPECT_EQ(r.content_length, 12u);
               // Returning true lets the transfer go on; false from either handler ends it as
               // stopped.
               return true;
             },
             .on_body = [&](std::string_view p) {
               body += p;
               return true;
             }};
  Outcome o = c->perform(req, h);
  EXPECT_EQ(o.end, Outcome::End::complete) << o.error;
  EXPECT_TRUE(o.head);
  EXPECT_EQ(head_calls, 1);
  EXPECT_EQ(body, R"(POST {"a":1})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), kBrowserUserAgent);
  // With no Expect header, the body is sent without waiting for an interim reply from the server.
  EXPECT_EQ(seen[0].header("Expect"), "");

  // The connection is reused for the next request of the same client.
  auto again = c->fetch(Request{.url = server.url("/echo")});
  ASSERT_TRUE(again) << again.error();
  // Shows that nothing of the POST is left on the client: the method is back to the default GET
  // and the body is empty.
  EXPECT_EQ(again->body, "GET ");
}

TEST(HttpClient, AHostMapReachesANameWithoutLookingItUp) {
  FaultServer server;
  server.handle("/who", [](const httplib::Request& req, httplib::Response& res, int) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  const std::string port = std::to_string(server.port());
  ClientOptions o = fast();
  // An entry reads name:port:address. The name is under .test, a domain reserved for testing, so
  // the request can arrive only through this mapping.
  o.resolve = {"provider.example.test:" + port + ":127.0.0.1"};
  auto c = client(o);
  auto r = c->fetch(Request{.url = "http://provider.example.test:" + port + "/who"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "provider.example.test:" + port);  // the name stays the request's

  // Options made after the program's map is set start with it.
  set_host_map({"other.example.test:" + port + ":127.0.0.1"});
  // The options copy the program's map when they are constructed, so clearing it on the next line
  // does not change them, while options made afterwards start empty.
  ClientOptions later;
  set_host_map({});
  EXPECT_EQ(later.resolve, std::vector<std::string>{"other.example.test:" + port + ":127.0.0.1"});
  EXPECT_TRUE(ClientOptions{}.resolve.empty());

  // Ports run from 1 to 65535, and the address must be a literal one, with IPv6 in brackets;
  // "localhost" is refused because it would need a lookup.
  for (std::string_view ok : {"a.test:443:127.0.0.1", "a.test:1:[::1]", "x:65535:10.0.0.1"}) EXPECT_TRUE(valid_host_map_entry(ok)) << ok;
  for (std::string_view bad : {"", "a.test", "a.test:443", ":443:127.0.0.1", "a.test:0:127.0.0.1", "a.test:65536:127.0.0.1",
                               "a.test:x:127.0.0.1", "a.test:443:localhost", "a.test:443:::1", "a b:443:127.0.0.1"}) {
    EXPECT_FALSE(valid_host_map_entry(bad)) << bad;
  }
  // A malformed entry makes creation fail, so it cannot be silently ignored when a request is
  // made.
  o.resolve = {"bad entry"};
  EXPECT_FALSE(Client::create(o));
}

// From /r/10 it takes ten hops to reach the answer and from /r/11 eleven, which puts the default
// limit at exactly ten.
TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  FaultServer server;
  // /r/N redirects to /r/N-1; /r/0 answers.
  for (int i = 0; i <= 11; ++i) {
    server.handle("/r/" + std::to_string(i), [&server, i](const httplib::Request&, httplib::Response& res, int) {
      if (i == 0) {
        res.set_content("landed", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", server.url("/r/" + std::to_string(i - 1)));
        // Redirects carry a body too, so the exact comparison with "landed" shows that bodies
        // passed on the way are not mixed into the result.
        res.set_content("moved", "text/plain");
      }
    });
  }
  auto c = client();
  auto ok = c->fetch(Request{.url = server.url("/r/10")});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->head.status, 200);
  EXPECT_EQ(ok->body, "landed");
  EXPECT_EQ(ok->head.url, server.url("/r/0"));

  Outcome too_many = c->perform(Request{.url = server.url("/r/11")}, {});
  EXPECT_EQ(too_many.end, Outcome::End::failed);
  // The heads of followed redirects do not count as a response, so running out of hops leaves head
  // false.
  EXPECT_FALSE(too_many.head);

  auto o = fast();
  // Zero means that redirects are not followed: the 302 comes back as an ordinary answer, not as a
  // failure.
  o.max_redirects = 0;
  auto plain = client(o)->fetch(Request{.url = server.url("/r/1")});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->head.status, 302);
}

// The read limit has to work both while waiting for the head and in the middle of the body. The
// two cases differ in the head flag, which tells a caller whether a response had begun.
TEST(HttpClient, ReadTimeoutCatchesAStallBeforeAndInsideTheBody) {
  FaultServer server;
  server.handle("/silent", [](const httplib::Request&, httplib::Response& res, int) {
    // Holds the response head back past the client's read timeout.
    std::this_thread::sleep_for(1200ms);
    res.set_content("late", "text/plain");
  });
  server.serve("/stall", Resource::pattern(100'000), [](int, const httplib::Request&) {
    return Reply{.stall_after = 5000};
  });
  auto c = client();
  struct Case {
    const char* path;
    bool head;
  } cases[] = {{"/silent", false}, {"/stall", true}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto t0 = std::chrono::steady_clock::now();
    std::size_t got = 0;
    Outcome o = c->perform(Request{.url = server.url(k.path)}, Handlers{.on_body = [&](std::string_view p) {
                                                                  got += p.size();
                                                                  return true;
                                                                }});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(o.end, Outcome::End::failed);
    EXPECT_EQ(o.head, k.head);
    EXPECT_NE(o.error.find("timed out"), std::string::npos) << o.error;
    // Below the 1200 ms for which /silent holds its answer, so the client must have given up by
    // itself and not been released by the late reply.
    EXPECT_LT(took, 1100ms);
    if (k.head) {
      // Bytes that arrived before the stall have already gone to the handler, which is what makes
      // resuming possible.
      EXPECT_EQ(got, 5000u);
    }
  }
}

// Covers the two ways a caller can end a transfer: a token raised from another thread, which gives
// cancelled, and a handler that returns false, which gives stopped.
TEST(HttpClient, CancelEndsAStalledTransferAndHandlersCanStop) {
  FaultServer server;
  server.serve("/stall", Resource::pattern(100'000), [](int, const httplib::Request&) {
    return Reply{.stall_after = 1000};
  });
  server.serve("/file", Resource::pattern(300'000));
  auto o = fast();
  // Zero switches the read limit off.
  o.read_timeout = 0ms;  // only the cancel can end the stall
  auto c = client(o);
  CancelToken token;
  auto cancel_later = std::async(std::launch::async, [&] {
    // Waiting for the stall makes sure that the cancel hits a transfer in progress and not one
    // that has yet to start.
    server.wait_for_stall(5s);
    token.cancel();
  });
  Outcome cancelled = c->perform(Request{.url = server.url("/stall")}, {}, &token);
  cancel_later.get();
  EXPECT_EQ(cancelled.end, Outcome::End::cancelled);

  // A raised token stops a request before it is sent.
  Outcome before = c->perform(Request{.url = server.url("/file")}, {}, &token);
  EXPECT_EQ(before.end, Outcome::End::cancelled);
  EXPECT_EQ(server.hits("/file"), 0);

  bool body_called = false;
  Outcome at_head = c->perform(Request{.url = server.url("/file")},
                               Handlers{.on_head = [](const Response&) { return false; },
                                        .on_body = [&](std::string_view) { return body_called = true; }});
  EXPECT_EQ(at_head.end, Outcome::End::stopped);
  EXPECT_TRUE(at_head.head);
  EXPECT_FALSE(body_called);

  std::size_t got = 0;
  Outcome in_body = c->perform(Request{.url = server.url("/file")}, Handlers{.on_body = [&](std::string_view p) {
                                                                       got += p.size();
                                                                       // The piece that crosses 1,000 bytes is still
                                                                       // counted, so the total may end above 1,000 but must
                                                                       // stay below the full 300,000.
                                                                       return got < 1000;
                                                                     }});
  EXPECT_EQ(in_body.end, Outcome::End::stopped);
  EXPECT_LT(got, 300'000u);
}

// Each failure happens before any response, so head stays false and error gives the cause. The
// file URL is refused by its scheme, which keeps the client from reading local files.
TEST(HttpClient, FailuresWithoutResponse) {
  auto c = client();
  struct Case {
    std::string url;
    const char* expect;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x", "connect"},
      {"file:///etc/passwd", "Unsupported protocol"},
      {"not a url", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.url);
    Outcome o = c->perform(Request{.url = k.url}, {});
    EXPECT_EQ(o.end, Outcome::End::failed);
    EXPECT_FALSE(o.head);
    EXPECT_NE(o.error.find(k.expect), std::string::npos) << o.error;
  }
}

// The body of 10,000 bytes passes the limit of 4,096, and the caller gets an error rather than a
// body cut short.
TEST(HttpClient, BufferedFetchRefusesAnOversizedBody) {
  FaultServer server;
  server.serve("/big", Resource::pattern(10'000));
  auto r = client()->fetch(Request{.url = server.url("/big")}, 4096);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("exceeds 4096"), std::string::npos);
}

TEST(HttpClient, RefusesASelfSignedCertificateUnlessTrusted) {
  FaultServer server(FaultServer::Scheme::https);
  server.serve("/s", Resource::text("secret"));

  Outcome refused = client()->perform(Request{.url = server.url("/s")}, {});
  EXPECT_EQ(refused.end, Outcome::End::failed);
  EXPECT_FALSE(refused.head);
  EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
  // The handshake fails before the request is sent, so the server never sees the path.
  EXPECT_EQ(server.hits("/s"), 0);

  // The handshake is what is tested, not the time limits: give it room on a loaded machine.
  auto o = fast();
  o.connect_timeout = 10s;
  o.read_timeout = 5s;
  // Adding the server's own certificate as a trusted authority lets the same request through,
  // which shows that trust was the only obstacle.
  o.extra_ca_file = server.ca_file();
  auto trusted = client(o)->fetch(Request{.url = server.url("/s")});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "secret");

  // A CA file that cannot be found fails the creation of the client instead of leaving it without
  // that authority.
  o.extra_ca_file = server.ca_file().parent_path() / "missing.pem";
  EXPECT_FALSE(Client::create(o));
}

TEST(HttpClient, UsesTheProxyOfTheEnvironment) {
  FaultServer proxy;
  // A client sends its proxy the whole URL in the request line, so the handler is registered under
  // the full URL. Names under .invalid never resolve, so the answer can come only through the
  // proxy.
  proxy.handle("http://orbitane-proxy-test.invalid/p", [](const httplib::Request&, httplib::Response& res, int) {
    res.set_content("via proxy", "text/plain");
  });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // The client is made and used while the variable is set. The variable is removed before the
  // ASSERT, which would return on failure and leave the proxy in force for later tests.
  auto r = client()->fetch(Request{.url = "http://orbitane-proxy-test.invalid/p"});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "via proxy");
}

// A line break or NUL in a value, or a blank, a colon or nothing as a name, could change how the
// server reads the request. Such headers must fail the call before anything is sent, which the hit
// count of zero confirms.
TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  FaultServer server;
  server.serve("/r", Resource::text("ok"));
  const Headers bad[] = {
      {{"X-A", "v\r\nX-Injected: 1"}},
      {{"X-A", "v\nGET / HTTP/1.1"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"Bad Name", "v"}},
      {{"X:Colon", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    auto r = client()->fetch(Request{.url = server.url("/r"), .headers = headers});
    EXPECT_FALSE(r) << headers[0].first;
  }
  // The explicit length of 7 keeps the NUL and the text after it, which a plain C string would
  // lose.
  auto nul_url = client()->fetch(Request{.url = server.url("/r") + std::string("\0/other", 7)});
  ASSERT_FALSE(nul_url);
  EXPECT_NE(nul_url.error().find("NUL"), std::string::npos);
  EXPECT_EQ(server.hits("/r"), 0);  // nothing was sent

  // An empty value is sent as an empty header: it replaces the client's default instead of
  // being taken as "remove the header" (the test server drops empty headers it reads).
  auto ok = client()->fetch(Request{.url = server.url("/r"), .headers = {{"Accept", ""}}});
  ASSERT_TRUE(ok) << ok.error();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].header("Accept"), "*/*");
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known phrase yields the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace orbitane::http
