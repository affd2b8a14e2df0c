// The bridge under load and against bad clients: many calls at once, calls answered over the
// event stream, requests refused on their head, slow clients cut off.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/headless_app.hpp"
#include "support/memory.hpp"
#include "support/timing.hpp"

namespace orbitane::shell {
namespace {
using namespace std::chrono_literals;
using test::RawConnection;
using test::call_request;

AppConfig small_config() {
  AppConfig c;
  c.identifier = "test.orbitane";
  c.product_name = "Test";
  c.windows = {{.label = "main", .url = "index.html", .visible = false}};
  return c;
}

// "quick" answers from a task, "echo" answers its arguments at once, "hold" keeps its answer
// until release(), "bad" answers a text that is not UTF-8.
struct Held {
  std::mutex mu;
  std::vector<Responder> held;

  InvokeHandler handler() {
    return [this](App& app, Invoke& inv) {
      if (inv.command == "quick") {
        app.runtime().spawn([r = inv.responder] { r.answer(Json("quick")); });
      } else if (inv.command == "echo") {
        inv.responder.answer(std::get<Json>(inv.payload));
      } else if (inv.command == "hold") {
        std::lock_guard lk(mu);
        held.push_back(inv.responder);
      } else if (inv.command == "bad") {
        inv.responder.answer(Json(std::string("\xff\xfe")));
      } else {
        return false;
      }
      return true;
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return held.size();
  }
  void release() {
    std::lock_guard lk(mu);
    for (std::size_t i = 0; i < held.size(); ++i) held[i].answer(Json(static_cast<int>(i)));
    held.clear();
  }
};

class BridgeLoad : public ::testing::Test {
 protected:
  void start(HeadlessOptions options = {}) {
    AppBuilder b;
    b.invoke_handler(held_.handler());
    run_ = std::make_unique<test::RunningApp>(std::move(b), small_config(), RunEventHandler{}, options);
  }
  int port() const { return run_->backend().port(); }
  const std::string& token() const { return run_->backend().token(); }

  Held held_;
  std::unique_ptr<test::RunningApp> run_;
};

TEST_F(BridgeLoad, FiveHundredCallsAtOnceAllAnswer) {
  start();
  std::vector<RawConnection> conns;
  for (int i = 0; i < 500; ++i) {
    conns.emplace_back(port());
    ASSERT_TRUE(conns.back().connected()) << i;
  }
  for (auto& c : conns) ASSERT_TRUE(c.send(call_request("quick", "{}", token())));
  int ok = 0;
  for (auto& c : conns) {
    auto r = c.read_reply();
    ok += r.status == 200 && r.body == "\"quick\"";
  }
  EXPECT_EQ(ok, 500);
}

TEST_F(BridgeLoad, AnswersOverTheEventStreamLetAPageKeepAnyNumberPending) {
  start();
  test::EventStream events(port(), token());
  const std::string sid = events.stream_id();
  ASSERT_FALSE(sid.empty());
  // More held calls than a browser has connections to one origin.
  for (int i = 0; i < 20; ++i) {
    RawConnection c(port());
    ASSERT_TRUE(c.send(call_request("hold", "{}", token(),
                                    {{"X-Orbitane-Stream", sid}, {"X-Orbitane-Call", "c" + std::to_string(i)}})));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, R"({"call":"c)" + std::to_string(i) + R"("})");
  }
  while (held_.count() < 20) std::this_thread::sleep_for(1ms);
  // A 21st call still answers, over the stream and plainly.
  RawConnection q(port());
  ASSERT_TRUE(q.send(call_request("quick", "{}", token(), {{"X-Orbitane-Stream", sid}, {"X-Orbitane-Call", "q"}})));
  EXPECT_EQ(q.read_reply().status, 202);
  EXPECT_TRUE(events.wait_for(R"(data: {"call":"q","result":"quick"})"));
  RawConnection plain(port());
  ASSERT_TRUE(plain.send(call_request("quick", "{}", token())));
  EXPECT_EQ(plain.read_reply().body, "\"quick\"");

  held_.release();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(events.wait_for(R"({"call":"c)" + std::to_string(i) + R"(","result":)")) << i;
  }
  // Errors travel the same way; an unknown stream is refused at once.
  RawConnection bad(port());
  ASSERT_TRUE(bad.send(call_request("bad", "{}", token(), {{"X-Orbitane-Stream", sid}, {"X-Orbitane-Call", "b"}})));
  EXPECT_EQ(bad.read_reply().status, 202);
  EXPECT_TRUE(events.wait_for(R"({"call":"b","error":"[json.exception.type_error.316] invalid UTF-8)"));
  RawConnection lost(port());
  ASSERT_TRUE(lost.send(call_request("quick", "{}", token(), {{"X-Orbitane-Stream", "999"}, {"X-Orbitane-Call", "x"}})));
  EXPECT_EQ(lost.read_reply().status, 400);
}

TEST_F(BridgeLoad, AnAnswerThatCannotBeWrittenIsRefusedWithTheWritersError) {
  start();
  RawConnection c(port());
  ASSERT_TRUE(c.send(call_request("bad", "{}", token())));
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("[json.exception.type_error.316] invalid UTF-8 byte")) << r.body;
}

TEST_F(BridgeLoad, RequestsAreJudgedOnTheirHeadBeforeAnyBodyIsRead) {
  start({.limits = {.max_body = 1000}});
  struct Case {
    std::string request;
    int status;
  };
  const std::string auth = "Authorization: Bearer " + token() + "\r\n";
  const Case cases[] = {
      // No token: refused though the announced body never comes.
      {"POST /ipc/echo HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n", 401},
      {"POST /ipc/echo HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 5\r\n\r\n", 401},
      {"POST /ipc/echo HTTP/1.1\r\n" + auth + "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", 415},
      {"POST /ipc/echo HTTP/1.1\r\n" + auth + "Content-Length: 1001\r\n\r\n", 413},
      {"POST /ipc/echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"GET /ipc/echo HTTP/1.1\r\n" + auth + "\r\n", 405},
      {"DELETE /ipc/echo HTTP/1.1\r\n" + auth + "\r\n", 405},
      {"PUT /index.html HTTP/1.1\r\n" + auth + "\r\n", 405},
      {"GARBAGE\r\n\r\n", 400},
      {"POST /ipc/echo HTTP/1.1\r\n" + auth + "Content-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read_reply(5s);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_TRUE(conn.closed_by_server(5s)) << c.request;
  }
  RawConnection get(port());
  get.send("GET /ipc/echo HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(get.read_reply().headers["allow"], "POST");
  // A call without a body is a call with {}; one at the size limit is read.
  RawConnection empty(port());
  ASSERT_TRUE(empty.send("POST /ipc/echo HTTP/1.1\r\n" + auth + "\r\n"));
  auto e = empty.read_reply();
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "{}");
  std::string big = R"({"k":")" + std::string(1000 - 8, 'x') + R"("})";
  ASSERT_EQ(big.size(), 1000u);
  ASSERT_TRUE(empty.send(call_request("echo", big, token())));  // the same connection, kept alive
  EXPECT_EQ(empty.read_reply().body, big);
}

// A gigabyte announced (compressed, as a bomb would be) without the token costs nothing: the
// refusal comes from the head, and the body is never read, let alone inflated.
TEST_F(BridgeLoad, AnUnauthenticatedHugeBodyIsRefusedAtOnceAndNeverRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is measured without the sanitizer's own";
#endif
  start();
  const std::size_t before = test::resident_bytes();
  RawConnection c(port());
  ASSERT_TRUE(c.send("POST /ipc/echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 1000000000\r\n\r\n"));
  const std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 32 && c.send(chunk); ++i) {
  }
  auto r = c.read_reply(5s);
  EXPECT_EQ(r.status, 401);
  EXPECT_LT(test::resident_bytes(), before + (16u << 20));
  // With the token, a body above the default limit is refused by its length alone.
  RawConnection big(port());
  ASSERT_TRUE(big.send("POST /ipc/echo HTTP/1.1\r\nAuthorization: Bearer " + token() +
                       "\r\nContent-Length: 100000000\r\n\r\n"));
  EXPECT_EQ(big.read_reply(5s).status, 413);
}

TEST_F(BridgeLoad, SlowClientsAreCutOffAndNeverStarveCalls) {
  start({.limits = {.head_time = 600ms}});
  std::vector<std::unique_ptr<test::EventStream>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<test::EventStream>(port(), token()));
  }
  for (auto& s : streams) ASSERT_FALSE(s->stream_id().empty());
  std::vector<RawConnection> slow;
  for (int i = 0; i < 70; ++i) {
    slow.emplace_back(port());
    ASSERT_TRUE(slow.back().send("POST /ipc/echo HTTP/1.1\r\n"));
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (int n = 0; dripping && n < 40; ++n) {
      for (auto& s : slow) s.send("X-Drip: " + std::to_string(n) + "\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    RawConnection c(port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(call_request("quick", "{}", token())));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms * test::kSlowdown);
  }
  // Every slow client is closed at its limit.
  int closed = 0;
  for (auto& s : slow) closed += s.closed_by_server(3s);
  dripping = false;
  drip.join();
  EXPECT_EQ(closed, 70);
  RawConnection after(port());
  ASSERT_TRUE(after.send(call_request("quick", "{}", token())));
  EXPECT_EQ(after.read_reply().status, 200);
}

}  // namespace
}  // namespace orbitane::shell
