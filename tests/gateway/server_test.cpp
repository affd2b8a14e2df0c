/*
 * Starts a gateway for each test and checks its HTTP surface: routes and stored settings, body
 * rules, who may call what, and how it holds its port. Ordinary requests go through the fixture's
 * client, while malformed or half-sent ones are written to a socket by hand. Many tests store a
 * root directory first and read it back later, because a refused request must leave that setting
 * alone. Tests that need small limits or more origins change the settings before the gateway is
 * built from them. Log lines are checked by capturing stderr around the calls.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "gateway_fixture.hpp"
#include "support/loopback.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;

// The root directory reported while no custom one is set; it lies below the fixture's own base
// directory.
std::string root_of(const GatewayFixture& g) { return (g.base_dir() / "Orbitane_Data").string(); }

TEST(GatewayServer, NoLocalProgramCanTakeItsPortOnTheOtherLoopback) {
  GatewayFixture g;
  // The same port number on the IPv6 loopback address must be taken too. A client that says
  // "localhost" may be led to either address, so holding only the IPv4 one would leave room for
  // another program to answer it.
  EXPECT_EQ(test::squat_loopback6(g.port()), EADDRINUSE);
}

TEST(GatewayServer, ConfigurationAndIdentityRoutes) {
  GatewayFixture g;
  auto health = g.get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok","version":"0.1.0"})");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");

  auto models = g.get("/v1/models");
  ASSERT_TRUE(models);
  Json m = Json::parse(models->body);
  // The creation time is the one part that changes between runs. It is compared with the clock,
  // give or take five seconds, and the fixed text before and after it is checked separately.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(m["data"][0]["created"].get<double>(), static_cast<double>(now), 5);
  EXPECT_TRUE(models->body.starts_with(R"({"object":"list","data":[{"id":"orbitane","object":"model","created":)"));
  EXPECT_NE(models->body.find(R"("owned_by":"orbitane"})"), std::string::npos);

  struct Step {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // Dumping the path as JSON adds the quotes and escapes, so it can be joined into the expected
  // answers.
  const std::string dflt = Json(root_of(g)).dump();
  // The steps share one gateway and their order matters, since each GET shows what the POSTs
  // before it left. An empty custom_root is stored as "", while null, a missing key and [null]
  // bring the default back. After a refusal the old value stands: "k2" is sent with a bad
  // `enabled`, and the machine code is still "k1".
  for (const Step& s : std::vector<Step>{
           {"GET", "/api/config/get_root", "", 200, R"({"status":"ok","root_dir":)" + dflt + "}"},
           {"POST", "/api/config/set_root", R"({"custom_root":""})", 200, R"({"status":"ok","root_dir":""})"},
           {"GET", "/api/config/get_root", "", 200, R"({"status":"ok","root_dir":""})"},
           {"POST", "/api/config/set_root", R"({"custom_root":"/x/y"})", 200, R"({"status":"ok","root_dir":"/x/y"})"},
           {"POST", "/api/config/set_root", R"({})", 200, R"({"status":"ok","root_dir":)" + dflt + "}"},
           {"POST", "/api/config/set_root", R"({"custom_root":"/a"})", 200, R"({"status":"ok","root_dir":"/a"})"},
           {"POST", "/api/config/set_root", R"({"custom_root":null})", 200, R"({"status":"ok","root_dir":)" + dflt + "}"},
           {"POST", "/api/config/set_root", R"({"custom_root":"a\u0000b"})", 400, "custom_root 不能包含 NUL 字符"},
           {"GET", "/api/config/get_root", "", 200, R"({"status":"ok","root_dir":)" + dflt + "}"},
           {"GET", "/api/get_machine_code", "", 200, R"({"machine_code":"","status":"ok"})"},
           {"POST", "/api/config/set_proxy_config", R"({"api_key":"k1"})", 422,
            "Failed to deserialize the JSON body into the target type: missing field `enabled`"},
           {"POST", "/api/config/set_proxy_config", R"({"enabled":false,"api_key":"k1"})", 200, R"({"status":"ok"})"},
           {"GET", "/api/get_machine_code", "", 200, R"({"machine_code":"k1","status":"ok"})"},
           {"POST", "/api/config/set_proxy_config", R"({"enabled":"x","api_key":"k2"})", 422,
            "Failed to deserialize the JSON body into the target type: enabled: invalid type: string \"x\", expected a boolean"},
           {"GET", "/api/get_machine_code", "", 200, R"({"machine_code":"k1","status":"ok"})"},
           {"POST", "/api/config/set_ai_provider", R"({"api_endpoint":"http://e","api_key":"","model":"m"})", 200,
            R"({"status":"ok"})"},
           {"POST", "/api/config/set_ai_provider", R"({"api_endpoint":"http://e","api_key":"","model":"m","model":"n"})",
            422, "Failed to deserialize the JSON body into the target type: duplicate field `model`"},
           {"POST", "/api/config/set_root", R"([null])", 200, R"({"status":"ok","root_dir":)" + dflt + "}"},
           {"POST", "/api/config/set_root", R"({"custom_root":)", 400, "Failed to parse the request body as JSON: "},
           {"POST", "/api/config/set_root", R"([])", 422,
            "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct SetRootRequest "
            "with 1 element"},
       }) {
    auto r = s.method == "GET" ? g.get(s.path) : g.post(s.path, s.body);
    ASSERT_TRUE(r) << s.path;
    EXPECT_EQ(r->status, s.status) << s.method << " " << s.path << " " << s.body;
    // An expected answer that ends in ": " is only a beginning, because the parser's own words
    // follow. The refusal of a NUL is a 400 too, but its text is fixed and compared whole.
    if (s.status == 400 && s.answer.ends_with(": ")) {
      EXPECT_TRUE(r->body.starts_with(s.answer)) << r->body;
    } else {
      EXPECT_EQ(r->body, s.answer) << s.method << " " << s.path << " " << s.body;
    }
    // Success is answered as JSON and a refusal as plain text, so a client must look at the status
    // before it parses.
    EXPECT_EQ(r->get_header_value("Content-Type"), s.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST(GatewayServer, ContentTypeSizeAndUnknownRoutes) {
  GatewaySettings s = test_settings();
  s.body_limit = 1024;
  GatewayFixture g(s);
  ASSERT_EQ(g.post("/api/config/set_root", R"({"custom_root":"/r"})")->status, 200);

  struct Case {
    std::string type;
    int status;
  };
  // Letter case and parameters do not matter, and a subtype ending in "+json" counts as JSON. A
  // longer subtype such as "jsonx", or loose words after the type, do not.
  for (const Case& c : std::vector<Case>{{"text/plain", 415},
                                         {"", 415},
                                         {"application/jsonx", 415},
                                         {"application/json; charset=utf-8", 200},
                                         {"Application/JSON", 200},
                                         {"application/vnd.api+json", 200},
                                         {"application/json garbage", 415}}) {
    // An unknown path gives 404 with each of these types, so the route is looked up before the
    // Content-Type is judged.
    auto r = g.post("/api/config/get_root_is_not_post", "{}", {}, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = g.post("/api/config/set_root", R"({"custom_root":"/r"})", {}, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << "Content-Type: " << c.type;
    if (c.status == 415) {
      EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
    }
  }
  // The refused bodies never reached the route.
  EXPECT_EQ(g.get("/api/config/get_root")->body, R"({"status":"ok","root_dir":"/r"})");

  // The 2000 letters and the 18 characters around them make 2018 bytes, well over the limit of
  // 1024 set above.
  std::string big = R"({"custom_root":")" + std::string(2000, 'a') + R"("})";
  auto r = g.post("/api/config/set_root", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // A body without a length is refused unread, however small.
  std::string answer = raw_exchange(g.port(), "POST /api/config/set_root HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "X-Orbitane-Gateway-Key: " + kAppKey +
                                              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 411")) << answer;
  EXPECT_TRUE(answer.ends_with("a body needs a Content-Length")) << answer;
  // The chunked body was {}, which would have brought back the default root. That "/r" still
  // stands shows it was not applied.
  EXPECT_EQ(g.get("/api/config/get_root")->body, R"({"status":"ok","root_dir":"/r"})");

  testing::internal::CaptureStderr();
  r = g.get("/api/unknown?x=1");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Not Found");
  // The log line keeps the query string, although the route is looked up without it.
  EXPECT_NE(err.find("[ChatServer] 404 Not Found: GET /api/unknown?x=1\n"), std::string::npos) << err;
  // A trailing slash makes a different, unknown path, hence 404. A known path with the wrong
  // method gives 405 instead.
  EXPECT_EQ(g.get("/api/health/")->status, 404);
  EXPECT_EQ(g.post("/api/health", "{}")->status, 405);
}

TEST(GatewayServer, AnUnreadBodyDoesNotBecomeTheNextRequest) {
  GatewayFixture g;
  // A refused body stays unread; the connection must end rather than parse it as a request.
  std::string body = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orbitane-Gateway-Key: test-app-key\r\n\r\n";
  // The text/plain type is what gets the POST refused before its body is read.
  std::string req = "POST /api/config/set_root HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orbitane-Gateway-Key: test-app-key\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer = raw_exchange(g.port(), req);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415")) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;

  // A POST without any length has no body, and is answered at once.
  auto start = std::chrono::steady_clock::now();
  answer = raw_exchange(g.port(), "POST /api/config/set_root HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orbitane-Gateway-Key: test-app-key\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\n\r\n");
  // The missing body counts as empty text, which is not JSON, hence 400 and not 411. The time
  // bound shows that the gateway does not sit waiting for bytes that were never announced.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Keep-alive goes on after a body that was read.
  answer = raw_exchange(g.port(),
                        "POST /api/config/set_root HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orbitane-Gateway-Key: test-app-key\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2\r\n\r\n{}GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orbitane-Gateway-Key: test-app-key\r\nConnection: close\r\n\r\n");
  // Content-Length 2 ends the first body right after {}, so the GET behind it on the same
  // connection is a request of its own. Only that second request can produce the health text.
  EXPECT_NE(answer.find(R"({"status":"ok","version":"0.1.0"})"), std::string::npos) << answer;
}

TEST(GatewayServer, CallersPerRouteClass) {
  GatewaySettings s = test_settings();
  // A further application origin, present in the settings before the gateway starts. The near miss
  // with port 55555 below shows that origins are compared whole, not by their beginning.
  s.app_origins.push_back("http://127.0.0.1:5555");
  GatewayFixture g(s);
  // The order is the rule: each kind may also use the routes of the kinds before it, and the check
  // below compares the values with <. A new kind has to be put in at its rank.
  enum Who { other, page, application };
  struct Caller {
    std::optional<std::string> origin;
    std::optional<std::string> key;
    Who who;
  };
  // Being the application takes the right key together with either no Origin or one of the
  // application's own. An application origin without the key counts as a page, and so does an
  // asset origin even with it. A foreign origin gains nothing from the key. The last rows alter a
  // valid origin by an ending, a missing letter, a digit or a non-ASCII character.
  const std::vector<Caller> callers = {
      {std::nullopt, kAppKey, application},
      {std::nullopt, std::nullopt, other},  // a local program without the key
      {std::nullopt, "test-app-kez", other},
      {"orbitane://localhost", kAppKey, application},
      {"orbitane://localhost", std::nullopt, page},
      {"http://127.0.0.1:5555", kAppKey, application},
      {"http://127.0.0.1:5555", std::nullopt, page},
      {"http://orbitane.localhost", std::nullopt, page},
      {"asset://localhost", kAppKey, page},  // a mini-app page is never the application
      {"http://asset.localhost", std::nullopt, page},
      {"null", kAppKey, other},
      {"https://evil.example", kAppKey, other},
      {"http://asset.localhost.evil.example", std::nullopt, other},
      {"http://asset.localhos", std::nullopt, other},
      {"http://127.0.0.1:55555", std::nullopt, other},
      {"http://asset.localhost\xC3\xA9", std::nullopt, other},
  };
  struct Route {
    std::string method, path;
    Who needs;
  };
  // Each route is paired with the lowest kind of caller it lets in, so 10 routes and 16 callers
  // give 160 requests.
  const std::vector<Route> routes = {
      {"GET", "/api/health", other},
      {"GET", "/v1/models", other},
      {"GET", "/api/get_machine_code", page},
      {"POST", "/api/kb/book_toc", page},
      {"POST", "/api/rag/document_sequential", page},
      {"POST", "/api/chat/stream", page},
      {"GET", "/api/config/get_root", application},
      {"POST", "/api/config/set_root", application},
      {"POST", "/api/config/set_ai_provider", application},
      {"POST", "/api/config/set_proxy_config", application},
  };
  testing::internal::CaptureStderr();
  for (auto& route : routes) {
    for (auto& c : callers) {
      // Only the headers of the table are sent; the fixture is told not to add the key, or each
      // caller would pass for its owner.
      httplib::Headers h;
      if (c.origin) h.emplace("Origin", *c.origin);
      if (c.key) h.emplace("X-Orbitane-Gateway-Key", *c.key);
      // An undecodable body: a route that lets the request in answers 422, not 403.
      auto r = route.method == "GET" ? g.get(route.path, h, false) : g.post(route.path, "[]", h, "application/json", false);
      ASSERT_TRUE(r);
      std::string label = route.path + " Origin: " + c.origin.value_or("<none>") + " key: " + c.key.value_or("<none>");
      // For example, a page asking for get_root is below application and must get 403, while the
      // application asking for the machine code is above page and passes.
      if (c.who < route.needs) {
        EXPECT_EQ(r->status, 403) << label;
        // An Origin with a non-ASCII character is shown as empty, just like a missing one.
        std::string shown = c.origin && c.origin->find('\xC3') == std::string::npos ? *c.origin : "";
        std::string text = route.needs == application ? "Forbidden: this route takes the application's own requests only"
                           : route.path == "/api/get_machine_code"
                               ? "Forbidden: Origin '" + shown + "' not allowed for getting machine code."
                               : "Forbidden: Origin '" + shown + "' not allowed";
        EXPECT_EQ(r->body, text) << label;
        // Without this header a browser keeps the answer from the page that asked, the text of the
        // refusal included.
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << label;
      } else {
        // Only 403 is ruled out, because what follows depends on the route: a GET may succeed,
        // while the body [] does not decode.
        EXPECT_NE(r->status, 403) << label;
        // Open routes answer "*" to everyone. The others name the caller's own origin, so the
        // permission holds for that one origin alone.
        if (route.needs == other) {
          EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << label;
        } else if (c.origin) {
          EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), *c.origin) << label;
        }
      }
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ChatServer] ❌ Forbidden: Origin 'null' not allowed for getting machine code.\n"),
            std::string::npos);
  EXPECT_NE(err.find("[ChatServer] ❌ Forbidden: Origin '' not allowed\n"), std::string::npos);
  EXPECT_EQ(err.find(kAppKey), std::string::npos) << "the key reached the log";
}

TEST(GatewayServer, OnlyLoopbackHostNamesOfItsPort) {
  GatewayFixture g;
  const std::string port = std::to_string(g.port());
  struct Case {
    std::optional<std::string> host;
    bool served;
  };
  testing::internal::CaptureStderr();
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:" + port, true},
           {"localhost:" + port, true},
           {"LocalHost:" + port, true},
           {"[::1]:" + port, true},
           {"127.1.2.3:" + port, true},
           {"127.0.0.1", true},  // the copy check of a second start sends this
           {"rebind.example:" + port, false},
           {"localhost.rebind.example:" + port, false},
           {"127.0.0.1.rebind.example:" + port, false},
           {"127.0.0.1:" + std::to_string(g.port() == 65535 ? 1 : g.port() + 1), false},
           {"127.0.0.1:", false},
           {"localhost:" + port + ":" + port, false},
           {"0.0.0.0:" + port, false},
           {"128.0.0.1:" + port, false},
           {"127.0.0.256:" + port, false},
           {"[::2]:" + port, false},
           {"", false},
           {std::nullopt, false},
       }) {
    // The health route is open to every kind of caller, yet it is held to the Host rule as well.
    for (std::string path : {"/api/get_machine_code", "/api/health"}) {
      // Written by hand because an HTTP client fills in Host itself, and here it must also be
      // wrong, empty or absent.
      std::string req = "GET " + path + " HTTP/1.1\r\n" + (c.host ? "Host: " + *c.host + "\r\n" : "") +
                        "X-Orbitane-Gateway-Key: " + kAppKey + "\r\nConnection: close\r\n\r\n";
      std::string answer = raw_exchange(g.port(), req);
      std::string label = path + " Host: " + c.host.value_or("<none>");
      if (c.served) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << label << "\n" << answer;
      } else {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << label << "\n" << answer;
        // A missing Host is reported the same way as an empty one, as ''.
        EXPECT_NE(answer.find("Forbidden: Host '" + c.host.value_or("") + "' not allowed"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("machine_code"), std::string::npos) << label;
      }
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ChatServer] ❌ Forbidden: Host 'rebind.example:" + port + "' not allowed\n"), std::string::npos);
}

// Compresses text into a gzip stream in one step. In zlib a window size of 31 means the largest
// window, 15, plus 16 to ask for the gzip wrapper instead of the zlib one.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the most that the output can need, so a single deflate call with Z_FINISH
  // has room to complete and no loop is needed.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib declares its input pointer without const but only reads through it, so the caller's text
  // is not changed.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its upper bound down to the bytes written; the count has to be read while
  // the stream still exists.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GatewayServer, EncodedBodiesAreRefusedNotInflated) {
  GatewaySettings s = test_settings();
  s.body_limit = 64 * 1024;
  GatewayFixture g(s);
  ASSERT_EQ(g.post("/api/config/set_root", R"({"custom_root":"/before"})")->status, 200);
  // A small body standing for much more than the limit, and ones that would decode to a record.
  const std::string bomb = gzip(R"({"model":"m","messages":")" + std::string(8u << 20, 'a') + R"("})");
  // If the compressed body were over the limit, it could be refused for its size, and the test
  // would say nothing about the encoding.
  ASSERT_LT(bomb.size(), s.body_limit);
  struct Case {
    std::string path, encoding, body;
  };
  // A list of encodings is refused like a single one, and the "br" body is not even valid data, so
  // the refusal rests on the header alone. An "/inflated" root afterwards would show that a body
  // had been unpacked.
  for (const Case& c : std::vector<Case>{
           {"/v1/chat/completions", "gzip", bomb},
           {"/api/config/set_root", "gzip", gzip(R"({"custom_root":"/inflated"})")},
           {"/api/config/set_root", "deflate, gzip", gzip(R"({"custom_root":"/inflated"})")},
           {"/api/config/set_root", "br", "x"},
       }) {
    auto r = g.post(c.path, c.body, {{"Content-Encoding", c.encoding}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << c.path << " " << c.encoding;
    EXPECT_EQ(r->body, "Failed to buffer the request body: a Content-Encoding is not accepted");
  }
  EXPECT_EQ(g.get("/api/config/get_root")->body, R"({"status":"ok","root_dir":"/before"})");
  // "identity" means that the body is not encoded, so it is taken as usual.
  EXPECT_EQ(g.post("/api/config/set_root", R"({"custom_root":"/plain"})", {{"Content-Encoding", "identity"}})->status, 200);
}

TEST(GatewayServer, BoundedBodiesHeldAtOnce) {
  GatewaySettings s = test_settings();
  // Two bodies of 64 KiB each allow 131072 bytes to be held in all.
  s.max_bodies = 2;
  s.body_limit = 64 * 1024;
  s.read_timeout = std::chrono::seconds(60);  // the held bodies must outlast a busy machine's slowest try
  GatewayFixture g(s);
  // Two clients that send most of a body and then nothing hold three quarters of what the bodies
  // may hold together.
  const std::string body = R"({"custom_root":")" + std::string(48 * 1024, 'a') + R"("})";
  // The length announces the whole body, but its last 1024 bytes are never sent. The gateway has
  // to keep what it got and go on waiting.
  std::string head = "POST /api/config/set_root HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "X-Orbitane-Gateway-Key: " + kAppKey + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body.substr(0, body.size() - 1024);
  std::vector<int> slow;
  for (int i = 0; i < 2; ++i) {
    int fd = test::connect_loopback(g.port());
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a closed connection into an error code where a signal would end the test
    // program. The whole piece must go out, or the byte count awaited below could not be reached.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  // Once both are held, a third body is refused rather than read.
  const std::size_t sent = 2 * (body.size() - 1024);
  // Waits up to ten seconds for the gateway to have read both pieces. A third body sent sooner
  // might still find room.
  for (int i = 0; i < 2000 && g.server().body_bytes() < sent; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(g.server().body_bytes(), sent) << "the two bodies were not read";
  // This body is below the limit for a single one, so its own size cannot be the cause of a
  // refusal. Added to the 96292 bytes already held, its 40984 make 137276, more than the 131072
  // allowed.
  const std::string third = R"({"custom_root":"/third)" + std::string(40 * 1024, 'b') + R"("})";
  int status = 0;
  std::string answer;
  // Tries for about five seconds at most and stops at the first 503; each try must at least get an
  // answer.
  for (int i = 0; i < 500 && status != 503; ++i) {
    auto r = g.post("/api/config/set_root", third);
    ASSERT_TRUE(r);
    status = r->status;
    answer = r->body;
    if (status != 503) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer, "too many request bodies at once");
  // A request without a body still goes through.
  EXPECT_EQ(g.get("/api/health")->status, 200);
  for (int fd : slow) ::close(fd);
  // What they held comes free once they are gone.
  for (int i = 0; i < 500; ++i) {
    // The gateway needs a moment to notice the closed connections, so the write is repeated until
    // it succeeds. Here a try without any answer is tolerated, and the check after the loop
    // decides.
    auto r = g.post("/api/config/set_root", R"({"custom_root":"/fourth"})");
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(g.get("/api/config/get_root")->body, R"({"status":"ok","root_dir":"/fourth"})");
}

TEST(GatewayServer, ASecondProgramCannotShareItsPort) {
  GatewayFixture g;
  // A listener that asks to share the port is refused it, so it can never take the gateway's
  // connections (and the keys they carry).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Both options count only if they are set before bind. On Linux, sharing through SO_REUSEPORT
  // needs the option on both sockets, so this bind fails only as long as the gateway's listener
  // does not set it.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(g.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // errno is saved at once, since the close that follows may overwrite it.
  int err = errno;
  ::close(fd);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(err, EADDRINUSE);
  EXPECT_EQ(g.get("/api/health")->status, 200);
}

TEST(GatewayServer, PreflightOnAnyPath) {
  GatewayFixture g;
  // This client is made without the application's key, as a browser sends its preflights.
  auto c = g.client(false);
  for (std::string path : {"/api/health", "/v1/chat/completions", "/no/such/path", "/api/config/set_root",
                           "/api/get_machine_code"}) {
    for (std::string origin : {"https://site.example", "http://asset.localhost", "orbitane://localhost"}) {
      httplib::Headers h = {{"Origin", origin},
                            {"Access-Control-Request-Method", "POST"},
                            {"Access-Control-Request-Headers", "authorization, content-type"}};
      auto r = c->Options(path.c_str(), h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << path;
      bool config = path == "/api/config/set_root", pages = path == "/api/get_machine_code";
      // A preflight never carries the key: the application's pages are known by their origin.
      bool refused = ((config || pages) && origin == "https://site.example") ||
                     (config && origin == "http://asset.localhost");
      // A refused preflight still has status 200. What stops the browser is the missing permission
      // header, without which it does not send the real request.
      if (refused) {
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path << " " << origin;
        continue;
      }
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), config || pages ? origin : "*") << path;
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "*") << path;
      // The requested list is echoed rather than answered with "*", because browsers do not count
      // Authorization as covered by the wildcard.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type") << path;
    }
  }
}

// Eight threads of fifty rounds write and read the same access record, 400 writes in all. The
// gateway must answer each call and never hand out a damaged key.
TEST(GatewayServer, ConcurrentConfigurationWritesAndReads) {
  GatewayFixture g;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a client of its own, so the threads meet only inside the gateway.
      auto c = g.client();
      for (int i = 0; i < 50; ++i) {
        std::string key = "k" + std::to_string(t);
        auto w = c->Post("/api/config/set_proxy_config", R"({"enabled":true,"api_key":")" + key + R"("})",
                         "application/json");
        auto r = c->Get("/api/get_machine_code");
        // Failures are counted in an atomic and compared once at the end. Another thread may write
        // between this thread's POST and GET, so any key starting with "k" is right, not just its
        // own.
        if (!w || w->status != 200 || !r || r->status != 200) ++bad;
        else if (!Json::parse(r->body)["machine_code"].get<std::string>().starts_with("k")) ++bad;
      }
    });
  }
  // The threads use the gateway and the counter by reference, so they must finish before either is
  // read or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace orbitane::gateway
