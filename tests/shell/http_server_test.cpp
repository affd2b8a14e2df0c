// The bridge's HTTP server against hostile clients: what request bodies may hold.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <malloc.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless/http_server.hpp"
#include "support/bridge_client.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"

namespace orbitane::shell::http {
namespace {
using namespace std::chrono_literals;
using test::RawConnection;

// Waits (at most `limit`) until `ok` holds.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A server that counts the heads it saw and keeps every exchange unanswered until release().
struct HoldingServer {
  std::atomic<int> heads{0};
  std::mutex mu;
  std::vector<std::shared_ptr<Exchange>> held;
  std::unique_ptr<Server> server;

  explicit HoldingServer(Limits limits) {
    Handler h;
    h.check = [this](const RequestHead&) -> std::optional<Response> {
      ++heads;
      return std::nullopt;
    };
    h.handle = [this](std::shared_ptr<Exchange> ex) {
      std::lock_guard lk(mu);
      held.push_back(std::move(ex));
    };
    server = std::move(*Server::listen("127.0.0.1", 0, limits, std::move(h)));
  }
  std::size_t held_count() {
    std::lock_guard lk(mu);
    return held.size();
  }
  void release() {
    std::vector<std::shared_ptr<Exchange>> out;
    {
      std::lock_guard lk(mu);
      out.swap(held);
    }
    for (auto& ex : out) ex->respond({.body = std::to_string(ex->body().size())});
  }
};

std::string head_with_length(std::size_t n) {
  return "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}

// Bodies hold what has arrived, never what was declared, and all of them together stay within the
// server's budget: beyond it a body is refused 503, and what answered exchanges held comes back.
TEST(HttpServer, RequestBodiesHoldOnlyWhatArrivedWithinTheBudget) {
  constexpr std::size_t kBody = 4u << 20, kBudget = 16u << 20;
  HoldingServer s({.max_body = kBody, .max_bodies_held = kBudget});
  ::malloc_trim(0);
  const std::size_t before = test::resident_bytes();
  struct Case {
    const char* name;
    int clients;
    std::size_t sent;  // bytes of the declared kBody each client sends
  };
  const Case cases[] = {
      {"declared huge, no byte sent", 40, 0},
      {"slow bodies, a little sent", 20, 100'000},
      {"whole bodies, more than the budget at once", 8, kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int heads_before = s.heads;
    std::vector<RawConnection> conns;
    for (int i = 0; i < c.clients; ++i) {
      conns.emplace_back(s.server->port());
      ASSERT_TRUE(conns.back().send(head_with_length(kBody)));
    }
    ASSERT_TRUE(eventually([&] { return s.heads == heads_before + c.clients; }));
    const std::string piece(c.sent, 'b');
    std::vector<std::thread> senders;
    for (auto& conn : conns) senders.emplace_back([&conn, &piece] { conn.send(piece); });
    for (auto& t : senders) t.join();
    if (c.sent == kBody) {
      // Some bodies fit; every other one is refused (503, or a reset while it is still sending).
      ASSERT_TRUE(eventually([&] { return s.server->connections() == s.held_count(); }));
      EXPECT_LT(s.held_count(), conns.size());
      EXPECT_GE(s.held_count(), 2u);
    } else if (c.sent > 0) {
      ASSERT_TRUE(eventually([&] { return s.server->body_bytes() >= c.clients * c.sent; }));
      // A buffer at most doubles past what came, plus one piece read ahead.
      EXPECT_LE(s.server->body_bytes(), c.clients * (2 * c.sent + (64u << 10)));
    } else {
      EXPECT_EQ(s.server->body_bytes(), 0u);
    }
    EXPECT_LE(s.server->peak_body_bytes(), kBudget);
#if !defined(__SANITIZE_ADDRESS__)
    // Freed buffers the allocator keeps for reuse are not the server's: handed back first.
    ::malloc_trim(0);
    EXPECT_LT(test::resident_bytes(), before + kBudget + (16u << 20));
#endif
    s.release();
    conns.clear();
    ASSERT_TRUE(eventually([&] { return s.server->connections() == 0; }));
    EXPECT_EQ(s.server->body_bytes(), 0u);
  }
  // With the budget free again, a whole body is read and answered.
  RawConnection after(s.server->port());
  ASSERT_TRUE(after.send(head_with_length(kBody) + std::string(kBody, 'a')));
  ASSERT_TRUE(eventually([&] { return s.held_count() == 1; }));
  s.release();
  auto r = after.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kBody));
}

// A server whose WebSockets echo every message, and whose other requests are answered 200.
struct EchoServer {
  std::unique_ptr<Server> server;
  std::atomic<int> ended{0};

  explicit EchoServer(Limits limits) {
    Handler h;
    h.handle = [this](std::shared_ptr<Exchange> ex) {
      if (ex->head().path != "/ws") return ex->respond({.body = "plain"});
      auto sink = std::make_shared<std::shared_ptr<MessageSink>>();
      *sink = ex->upgrade(
          [sink](Message m) {
            if (m.data == "close") return (*sink)->close();
            if (m.binary) (*sink)->push_binary("echo:" + m.data);
            else (*sink)->push("echo:" + m.data);
          },
          [this, sink] {
            ++ended;
            sink->reset();
          });
    };
    server = std::move(*Server::listen("127.0.0.1", 0, limits, std::move(h)));
  }
};

RawConnection upgraded(int port) {
  RawConnection c(port);
  c.send(test::upgrade_request("/ws"));
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 101);
  // The answer to the key of the protocol's own example.
  EXPECT_EQ(r.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r.headers["upgrade"], "websocket");
  return c;
}

TEST(HttpServer, WebSocketsCarryWholeMessagesBothWays) {
  EchoServer s({});
  RawConnection c = upgraded(s.server->port());
  ASSERT_TRUE(c.send(test::client_frame(0x81, "hello")));
  auto f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 1);
  EXPECT_EQ(f->data, "echo:hello");
  // A message in three frames, a ping between them; sizes past each length form.
  const std::string big(70'000, 'z');
  ASSERT_TRUE(c.send(test::client_frame(0x01, "a") + test::client_frame(0x89, "p!") + test::client_frame(0x00, std::string(200, 'b')) +
                     test::client_frame(0x80, big)));
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0xA);
  EXPECT_EQ(f->data, "p!");
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "echo:a" + std::string(200, 'b') + big);
  ASSERT_TRUE(c.send(test::client_frame(0x82, std::string("\0\1\2", 3))));
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 2);
  EXPECT_EQ(f->data, std::string("echo:\0\1\2", 8));
  // The server ends the socket with a close frame; the end is told once.
  ASSERT_TRUE(c.send(test::client_frame(0x81, "close")));
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_TRUE(c.closed_by_server(5s));
  ASSERT_TRUE(eventually([&] { return s.ended == 1; }));
  // A request that is no upgrade is refused; other requests are served as before.
  RawConnection no(s.server->port());
  ASSERT_TRUE(no.send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  EXPECT_EQ(no.read_reply().status, 400);
  RawConnection plain(s.server->port());
  ASSERT_TRUE(plain.send("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(plain.read_reply().body, "plain");
}

// Frames that break the protocol or the limits end the socket with the code that says why, and
// a frame's declared length is never allocated ahead of its bytes.
TEST(HttpServer, WebSocketsRefuseBadAndOversizedFrames) {
  EchoServer s({.body_time = 300ms, .max_message = 1000});
  struct Case {
    const char* name;
    std::string bytes;
    int code;  // of the server's close frame; 0: closed without one
  };
  auto len64 = [](std::uint64_t n) {
    std::string f = "\x81\xff";
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    return f + "mask";
  };
  const Case cases[] = {
      {"unmasked", test::client_frame(0x81, "x", false), 1002},
      {"reserved bits", test::client_frame(0xC1, "x"), 1002},
      {"unknown opcode", test::client_frame(0x83, "x"), 1002},
      {"continuation without a start", test::client_frame(0x80, "x"), 1002},
      {"new message inside another", test::client_frame(0x01, "x") + test::client_frame(0x81, "y"), 1002},
      {"fragmented control frame", test::client_frame(0x09, "x"), 1002},
      {"control frame too long", test::client_frame(0x89, std::string(126, 'x')), 1002},
      {"message over the limit", test::client_frame(0x81, std::string(1001, 'x')), 1009},
      {"frames over the limit together", test::client_frame(0x01, std::string(600, 'x')) + test::client_frame(0x80, std::string(600, 'x')), 1009},
      {"declared exabytes", len64(std::uint64_t(1) << 62), 1009},
      {"a frame never finished", test::client_frame(0x81, std::string(500, 'x')).substr(0, 100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = upgraded(s.server->port());
    ASSERT_TRUE(conn.send(c.bytes));
    auto f = conn.read_frame(5s);
    if (c.code) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 8);
      ASSERT_EQ(f->data.size(), 2u);
      EXPECT_EQ((static_cast<unsigned char>(f->data[0]) << 8) | static_cast<unsigned char>(f->data[1]), c.code);
    } else {
      EXPECT_FALSE(f);
    }
    EXPECT_TRUE(conn.closed_by_server(5s));
    EXPECT_EQ(s.server->body_bytes(), 0u);
  }
}

// A client that never reads loses its socket once the backlog limit is passed, instead of growing
// the server.
TEST(HttpServer, AWebSocketThatIsNotReadIsDropped) {
  std::shared_ptr<MessageSink> sink;
  std::mutex mu;
  Handler h;
  h.handle = [&](std::shared_ptr<Exchange> ex) {
    auto s = ex->upgrade([](Message) {}, [] {});
    std::lock_guard lk(mu);
    sink = s;
  };
  auto server = std::move(*Server::listen("127.0.0.1", 0, {.max_stream_backlog = 1u << 20}, std::move(h)));
  RawConnection c(server->port());
  ASSERT_TRUE(c.send(test::upgrade_request("/ws")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return sink != nullptr;
  }));
  const std::string chunk(64 << 10, 'x');
  bool refused = false;
  for (int i = 0; i < 4096 && !refused; ++i) refused = !sink->push(chunk);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(sink->closed());
}

// Clients dialling "localhost" may try ::1 first: the server holds both loopbacks, so no other local
// program can answer there in its place.
TEST(HttpServer, HoldsBothLoopbacksOnItsPort) {
  Handler h;
  h.handle = [](std::shared_ptr<Exchange> ex) { ex->respond({.body = "mine"}); };
  auto server = Server::listen("127.0.0.1", 0, Limits{}, h);
  ASSERT_TRUE(server) << server.error();
  int port = (*server)->port();
  EXPECT_EQ(test::squat_loopback6(port), EADDRINUSE);
  int fd = test::connect_loopback6(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.ends_with("mine")) << got;

  // A fixed port whose IPv6 twin is taken is refused whole rather than held half.
  (*server)->stop();
  int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // the connection above lingers
  ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  auto refused = Server::listen("127.0.0.1", port, Limits{}, h);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("::1"), std::string::npos) << refused.error();
  ::close(squatter);
}

}  // namespace
}  // namespace orbitane::shell::http
