#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "gateway_fixture.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;

std::string root_of(const GatewayFixture& g) { return (g.base_dir() / "Orbitane_Data").string(); }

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
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(m["data"][0]["created"].get<double>(), static_cast<double>(now), 5);
  EXPECT_TRUE(models->body.starts_with(R"({"object":"list","data":[{"id":"orbitane","object":"model","created":)"));
  EXPECT_NE(models->body.find(R"("owned_by":"orbitane"})"), std::string::npos);

  struct Step {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  const std::string dflt = Json(root_of(g)).dump();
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
    if (s.status == 400 && s.answer.ends_with(": ")) {
      EXPECT_TRUE(r->body.starts_with(s.answer)) << r->body;
    } else {
      EXPECT_EQ(r->body, s.answer) << s.method << " " << s.path << " " << s.body;
    }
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
  for (const Case& c : std::vector<Case>{{"text/plain", 415},
                                         {"", 415},
                                         {"application/jsonx", 415},
                                         {"application/json; charset=utf-8", 200},
                                         {"Application/JSON", 200},
                                         {"application/vnd.api+json", 200},
                                         {"application/json garbage", 415}}) {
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

  std::string big = R"({"custom_root":")" + std::string(2000, 'a') + R"("})";
  auto r = g.post("/api/config/set_root", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // A chunked body is counted as it arrives.
  auto client = g.client();
  r = client->Post(
      "/api/config/set_root",
      [&](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 40; ++i) sink.write(big.data() + i * 50, 50);
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(g.get("/api/config/get_root")->body, R"({"status":"ok","root_dir":"/r"})");

  // A small chunked body is read as usual.
  r = client->Post(
      "/api/config/set_root",
      [](size_t, httplib::DataSink& sink) {
        sink.write(R"({"custom_root")", 14);
        sink.write(R"(:"/c"})", 6);
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"ok","root_dir":"/c"})");

  testing::internal::CaptureStderr();
  r = g.get("/api/unknown?x=1");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Not Found");
  EXPECT_NE(err.find("[ChatServer] 404 Not Found: GET /api/unknown?x=1\n"), std::string::npos) << err;
  EXPECT_EQ(g.get("/api/health/")->status, 404);
  EXPECT_EQ(g.post("/api/health", "{}")->status, 405);
}

TEST(GatewayServer, AnUnreadBodyDoesNotBecomeTheNextRequest) {
  GatewayFixture g;
  // A refused body stays unread; the connection must end rather than parse it as a request.
  std::string body = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string req = "POST /api/config/set_root HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer = raw_exchange(g.port(), req);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415")) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;

  // A POST without any length has no body, and is answered at once.
  auto start = std::chrono::steady_clock::now();
  answer = raw_exchange(g.port(), "POST /api/config/set_root HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Keep-alive goes on after a body that was read.
  answer = raw_exchange(g.port(),
                        "POST /api/config/set_root HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2\r\n\r\n{}GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find(R"({"status":"ok","version":"0.1.0"})"), std::string::npos) << answer;
}

TEST(GatewayServer, OriginsPerRouteClass) {
  GatewaySettings s = test_settings();
  s.app_origins.push_back("http://127.0.0.1:5555");
  GatewayFixture g(s);
  struct Origin {
    std::optional<std::string> value;
    bool app;
  };
  const std::vector<Origin> origins = {
      {std::nullopt, true},
      {"orbitane://localhost", true},
      {"http://orbitane.localhost", true},
      {"asset://localhost", true},
      {"http://asset.localhost", true},
      {"http://127.0.0.1:5555", true},
      {"null", false},
      {"https://evil.example", false},
      {"http://asset.localhost.evil.example", false},
      {"http://asset.localhos", false},
      {"http://127.0.0.1:55555", false},
      {"http://asset.localhost\xC3\xA9", false},
  };
  struct Route {
    std::string method, path;
    bool guarded;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/health", false},
      {"GET", "/v1/models", false},
      {"GET", "/api/get_machine_code", true},
      {"GET", "/api/config/get_root", true},
      {"POST", "/api/config/set_root", true},
      {"POST", "/api/config/set_ai_provider", true},
      {"POST", "/api/config/set_proxy_config", true},
      {"POST", "/api/kb/book_toc", true},
      {"POST", "/api/rag/document_sequential", true},
  };
  testing::internal::CaptureStderr();
  for (auto& route : routes) {
    for (auto& o : origins) {
      httplib::Headers h;
      if (o.value) h.emplace("Origin", *o.value);
      // An undecodable body: a route that lets the request in answers 422, not 403.
      auto r = route.method == "GET" ? g.get(route.path, h) : g.post(route.path, "[]", h);
      ASSERT_TRUE(r);
      std::string label = route.path + " Origin: " + o.value.value_or("<none>");
      if (route.guarded && !o.app) {
        EXPECT_EQ(r->status, 403) << label;
        std::string shown = o.value && o.value->find('\xC3') == std::string::npos ? *o.value : "";
        std::string text = route.path == "/api/get_machine_code"
                               ? "Forbidden: Origin '" + shown + "' not allowed for getting machine code."
                               : "Forbidden: Origin '" + shown + "' not allowed";
        EXPECT_EQ(r->body, text) << label;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << label;
      } else {
        EXPECT_NE(r->status, 403) << label;
        if (!route.guarded) {
          EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << label;
        } else if (o.value) {
          EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), *o.value) << label;
        }
      }
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ChatServer] ❌ Forbidden: Origin 'null' not allowed for getting machine code.\n"),
            std::string::npos);
  EXPECT_NE(err.find("[ChatServer] ❌ Forbidden: Origin '' not allowed\n"), std::string::npos);
}

TEST(GatewayServer, PreflightOnAnyPath) {
  GatewayFixture g;
  auto c = g.client();
  for (std::string path : {"/api/health", "/v1/chat/completions", "/no/such/path", "/api/config/set_root"}) {
    for (std::string origin : {"https://site.example", "http://asset.localhost"}) {
      httplib::Headers h = {{"Origin", origin},
                            {"Access-Control-Request-Method", "POST"},
                            {"Access-Control-Request-Headers", "authorization, content-type"}};
      auto r = c->Options(path.c_str(), h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << path;
      bool guarded = path == "/api/config/set_root";
      if (guarded && origin == "https://site.example") {
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
        continue;
      }
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), guarded ? origin : "*") << path;
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "*") << path;
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type") << path;
    }
  }
}

TEST(GatewayServer, ConcurrentConfigurationWritesAndReads) {
  GatewayFixture g;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto c = g.client();
      for (int i = 0; i < 50; ++i) {
        std::string key = "k" + std::to_string(t);
        auto w = c->Post("/api/config/set_proxy_config", R"({"enabled":true,"api_key":")" + key + R"("})",
                         "application/json");
        auto r = c->Get("/api/get_machine_code");
        if (!w || w->status != 200 || !r || r->status != 200) ++bad;
        else if (!Json::parse(r->body)["machine_code"].get<std::string>().starts_with("k")) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace orbitane::gateway
