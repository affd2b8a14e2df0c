// The server's streamed response bodies: written as they come, ended properly or cut off, and
// ended when the client leaves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "shell/headless/http_server.hpp"

namespace orbitane::shell::http {
namespace {
using namespace std::chrono_literals;

// What fetch saw of one reply. pieces keeps the cuts in which body arrived, so a test can tell a
// stream from one late lump; status stays 0 when no head came.
struct Streamed {
  int status = 0;
  std::string type, body;
  std::vector<std::string> pieces;
  orbitane::http::Outcome::End end = orbitane::http::Outcome::End::failed;
};

// Blocks until the request is over. on_piece runs inside the body handler, so a callback that
// waits there keeps the client from reading on, and one that cancels does so right after a known
// piece.
Streamed fetch(int port, const std::string& path, const CancelToken* cancel = nullptr,
               std::function<void()> on_piece = {}) {
  orbitane::http::ClientOptions o;
  // A proxy named in the environment could otherwise stand between the test and its loopback
  // server.
  o.environment_proxy = false;
  auto client = std::move(*orbitane::http::Client::create(o));
  Streamed s;
  orbitane::http::Handlers h;
  h.on_head = [&](const orbitane::http::Response& r) {
    s.status = r.status;
    s.type = std::string(r.header("Content-Type").value_or(""));
    return true;
  };
  h.on_body = [&](std::string_view piece) {
    s.body.append(piece);
    s.pieces.emplace_back(piece);
    if (on_piece) on_piece();
    return true;
  };
  s.end = client->perform({"GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, std::nullopt}, h, cancel).end;
  return s;
}

TEST(HttpServerBody, StreamedBodiesEndProperlyCutOffOrWithTheirClient) {
  std::promise<void> ended_promise;
  auto ended = ended_promise.get_future();
  std::atomic<bool> ended_once{false};
  std::shared_ptr<BodySink> held;
  std::mutex mu;
  Handler handler;
  handler.handle = [&](std::shared_ptr<Exchange> ex) {
    std::string path = ex->head().path;
    std::thread([&, ex, path] {
      Response head;
      head.status = path == "/refused" ? 429 : 200;
      head.content_type = "text/event-stream";
      head.headers = {{"Cache-Control", "no-cache"}};
      if (path == "/held") {
        auto sink = ex->stream_body(head, [&] {
          // A promise takes one value and throws on a second, so the flag lets just the first call
          // through.
          if (!ended_once.exchange(true)) ended_promise.set_value();
        });
        {
          // held is set before the first write: that piece makes the client leave, and the test
          // reads held once the end has run.
          std::lock_guard lk(mu);
          held = sink;
        }
        sink->write("first");
        return;
      }
      auto sink = ex->stream_body(head, [] {});
      // The empty piece must not end the body, though a zero-length chunk would in chunked coding:
      // "two" has to arrive after it. The pauses keep the pieces from leaving as one.
      for (std::string piece : {"one\n", "", "two\n"}) {
        sink->write(piece);
        std::this_thread::sleep_for(30ms);
      }
      if (path == "/cut") return sink->abort();
      sink->finish();
      EXPECT_FALSE(sink->write("late"));
    }).detach();
  };
  auto server = Server::listen("127.0.0.1", 0, Limits{}, handler);
  ASSERT_TRUE(server) << server.error();
  const int port = (*server)->port();

  for (std::string path : {"/done", "/refused"}) {
    Streamed s = fetch(port, path);
    EXPECT_EQ(s.status, path == "/done" ? 200 : 429);
    EXPECT_EQ(s.type, "text/event-stream");
    EXPECT_EQ(s.body, "one\ntwo\n");
    EXPECT_GE(s.pieces.size(), 2u) << "the pieces left as they were written";
    EXPECT_EQ(s.end, orbitane::http::Outcome::End::complete);
  }
  Streamed cut = fetch(port, "/cut");
  EXPECT_EQ(cut.body, "one\ntwo\n");
  EXPECT_EQ(cut.end, orbitane::http::Outcome::End::failed) << "a cut body is seen as broken";

  // The client leaves while the body is open: its end runs, and writing fails from then on.
  CancelToken leave;
  Streamed left = fetch(port, "/held", &leave, [&] { leave.cancel(); });
  EXPECT_EQ(left.body, "first");
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_TRUE(held->closed());
  EXPECT_FALSE(held->write("more"));
}

// Pieces written while the client does not read fill its socket: the rest wait in the queue and
// follow in order once it reads again, every byte once.
TEST(HttpServerBody, PiecesWrittenPastAFullSocketFollowInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<BodySink> sink;
  std::string expected;
  for (int i = 0; i < 128; ++i) {
    expected += "[" + std::to_string(i) + "]";
    // Sizes stay within 1 to 400,000 bytes: i = 0 gives 1, i = 1 gives 37,814, and i = 11 wraps to
    // 15,944. The filler is letters, so '[' marks the start of a piece and nothing else.
    expected += std::string(static_cast<std::size_t>(1 + (i * 37'813) % 400'000), static_cast<char>('a' + i % 26));
  }
  std::thread producer;
  Handler handler;
  handler.handle = [&](std::shared_ptr<Exchange> ex) {
    producer = std::thread([&, ex] {
      auto s = ex->stream_body({}, [] {});
      {
        std::lock_guard lk(mu);
        sink = s;
      }
      cv.notify_all();
      for (std::size_t at = 0; at < expected.size();) {
        // Searching from at + 1 skips the current '['. The last piece finds none, and min turns
        // npos into the end of the text.
        const std::size_t next = std::min(expected.find('[', at + 1), expected.size());
        EXPECT_TRUE(s->write(expected.substr(at, next - at)));
        at = next;
      }
      s->finish();
    });
  };
  auto server = Server::listen("127.0.0.1", 0, Limits{}, handler);
  ASSERT_TRUE(server) << server.error();
  bool waited = false;
  Streamed s = fetch((*server)->port(), "/", nullptr, [&] {
    if (waited) return;
    waited = true;
    // Not reading until pieces queue up behind the full socket.
    std::unique_lock lk(mu);
    // mu stays held through the wait below. The producer takes it just once, before its first
    // write, so it can go on filling the socket meanwhile.
    cv.wait(lk, [&] { return sink != nullptr; });
    const auto end = std::chrono::steady_clock::now() + 20s;
    // A closed sink or the deadline ends the wait too, so a socket that never fills fails the test
    // instead of hanging it.
    while (sink->backlog() == 0 && !sink->closed() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    EXPECT_GT(sink->backlog(), 0u) << "the socket never filled";
  });
  producer.join();
  EXPECT_EQ(s.end, orbitane::http::Outcome::End::complete);
  EXPECT_EQ(s.body.size(), expected.size());
  // Compared as a bool, so a failure does not print both texts, which are megabytes long.
  EXPECT_TRUE(s.body == expected) << "the body arrived out of order";
}

}  // namespace
}  // namespace orbitane::shell::http
