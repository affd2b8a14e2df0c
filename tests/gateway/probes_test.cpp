/*
 * Checks the probes behind the settings screens: whether a URL answers, whether an API key is
 * accepted, whether a llama server is ready and whether an OCR program is present. Each test sets
 * up a local server, a closed port, a silent listener or a temporary file, runs the probe with
 * short limits and compares both the JSON result and the logged lines. The probes report a failed
 * check as an ordinary value, so the tests dereference the result directly even where they expect
 * false.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "gateway/probes.hpp"
#include "support/fault_server.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::gateway {
namespace {

using namespace std::chrono_literals;

const ProbeTimeouts kShort{300ms, 300ms, 300ms};

// An empty path leaves the URL without a trailing slash, a case the key check below relies on.
std::string url_of(int port, const std::string& path = "/") { return "http://127.0.0.1:" + std::to_string(port) + path; }

// A server answering every path with a status and a body; remembers the paths asked.
struct Answering {
  test::FaultServer server;
  Answering(int status, std::string body) {
    for (std::string p : {"/", "/x", "/v1/models", "/health", "/models"}) {
      // Status and body are captured by value because the handlers run long after the
      // constructor's arguments are gone.
      server.handle(p, [status, body](const httplib::Request&, httplib::Response& res, int) {
        res.status = status;
        res.set_content(body, "application/json");
      });
    }
  }
};

TEST(Probes, ProbeUrl) {
  // Being reachable is all that counts: a 404 or a 500 is still an answer, so the probe gives
  // true.
  for (int status : {200, 404, 500}) {
    Answering a(status, "x");
    EXPECT_EQ(*probe_url(url_of(a.server.port(), "/x"), kShort), Json(true)) << status;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(*probe_url("not a url", kShort), Json(false));
  EXPECT_EQ(*probe_url(url_of(test::closed_port()), kShort), Json(false));
  test::SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*probe_url(url_of(silent.port()), kShort), Json(false));
  auto took = std::chrono::steady_clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();
  // The silent listener is the one case that takes time: about one 300 ms limit, not an instant
  // refusal and not an endless wait.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_NE(out.find("[ProbeURL] Invalid URL format: not a url -> "), std::string::npos) << out;
  EXPECT_NE(out.find("[ProbeURL] Connection/Request Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("[ProbeURL] Timeout\n"), std::string::npos) << out;
}

TEST(Probes, VerifyApiKey) {
  struct Case {
    int status;
    int code;
  };
  // The code is 0 for an accepted key, 1 for a refused one (401, 403) and 2 when the answer
  // settles nothing. The server is new for each case, so exactly one request is expected.
  for (const Case& c : std::vector<Case>{{200, 0}, {204, 0}, {401, 1}, {403, 1}, {404, 2}, {500, 2}}) {
    Answering a(c.status, "{}");
    EXPECT_EQ(*verify_api_key(url_of(a.server.port(), "/v1/"), "sk-x", kShort), Json(c.code)) << c.status;
    auto seen = a.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/models");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-x");
  }
  Answering a(200, "{}");
  // The models path is completed, not blindly appended: "/v1/" becomes "/v1/models", "/v1/models/"
  // only loses its slash, and an address with no path gets "/models".
  EXPECT_EQ(*verify_api_key(url_of(a.server.port(), "/v1/models/"), "k", kShort), Json(0));
  EXPECT_EQ(a.server.requests().back().path, "/v1/models");
  EXPECT_EQ(*verify_api_key(url_of(a.server.port(), ""), "k", kShort), Json(0));
  EXPECT_EQ(a.server.requests().back().path, "/models");
  testing::internal::CaptureStdout();
  EXPECT_EQ(*verify_api_key("///", "k", kShort), Json(2));
  test::SilentListener silent;
  EXPECT_EQ(*verify_api_key(url_of(silent.port()), "secret-key", kShort), Json(2));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[VerifyKey] Connection Error: "), std::string::npos);
  // The connection error is logged, but the key that was being checked must not appear in that
  // output.
  EXPECT_EQ(out.find("secret-key"), std::string::npos);
}

TEST(Probes, LlamaHealth) {
  struct Case {
    int status;
    std::string body;
    bool ready;
  };
  // The body's status field decides, not the HTTP code: 503 with "ok" is ready, while 200 with
  // "loading model" is not. A bare ok that is not JSON counts as not ready.
  for (const Case& c : std::vector<Case>{{200, R"({"status":"ok"})", true},
                                         {200, R"({"status":"loading model"})", false},
                                         {503, R"({"status":"ok","detail":"busy"})", true},
                                         {200, "ok", false}}) {
    Answering a(c.status, c.body);
    EXPECT_EQ(*probe_llama_health(static_cast<std::uint16_t>(a.server.port()), kShort), Json(c.ready)) << c.body;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(*probe_llama_health(static_cast<std::uint16_t>(test::closed_port()), kShort), Json(false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ProbeLlamaHealth] 连接失败: "), std::string::npos);
}

TEST(Probes, OcrInstallation) {
  test::TempDir t;
  testing::internal::CaptureStdout();
  EXPECT_EQ(*verify_ocr_installation(t / "missing.exe"), Json(false));
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // check. One byte is enough, since the check passes on a file that could not run as a program.
  std::ofstream(t / "RapidOCR-json.exe") << "x";
  EXPECT_EQ(*verify_ocr_installation(t / "RapidOCR-json.exe"), Json(true));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[VerifyOCR] Checking path: " + (t / "missing.exe").string() + "\n[VerifyOCR] Exists: false"),
            std::string::npos);
}

}  // namespace
}  // namespace orbitane::gateway
