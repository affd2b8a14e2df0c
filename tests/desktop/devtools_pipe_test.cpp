// The DevTools pipe against a scripted browser on the far ends of a sim child's pipes: what a
// misbehaving browser sends must fail one command at most, never the connection or the process.
#include "desktop/devtools_pipe.hpp"

#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sim/process.hpp"

namespace orbitane::desktop {
namespace {
using namespace std::chrono_literals;

// Reads one NUL-ended command from `fd`; empty at the end.
std::string read_command(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\0') return out;
    out += c;
  }
  return {};
}

void write_all(int fd, const std::string& text) {
  for (std::size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

std::string message(std::string text) { return text + std::string(1, '\0'); }

std::string error_of(const Result<Json>& r) { return r ? "(success)" : r.error(); }

TEST(DevToolsPipe, MisbehavingBrowserFailsOneCommandAtATime) {
  platform::SimProcesses sim;
  auto child = sim.spawn("browser", {}, {.extra_pipes = {platform::ExtraPipe::child_reads, platform::ExtraPipe::child_writes}});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = (*child)->pid();
  const int commands = sim.program_extra(pid, 0), replies = sim.program_extra(pid, 1);
  ASSERT_GE(commands, 0);
  ASSERT_GE(replies, 0);
  DevToolsPipe pipe((*child)->extra_fd(0), (*child)->extra_fd(1), -1, {.max_message = 1024, .max_events = 2});
  pipe.set_responder([](const Json& e) -> std::optional<Json> {
    if (e["method"] != "Page.dialog") return std::nullopt;
    return Json{{"method", "Page.dismiss"}, {"sessionId", "S"}};
  });

  std::vector<std::string> seen;
  std::thread browser([&] {
    // 1: events first, one of them answered by the responder, then the reply split in pieces.
    seen.push_back(read_command(commands));
    write_all(replies, message(R"({"method":"Page.dialog","sessionId":"S"})") + message(R"({"method":"E1"})") +
                           message(R"({"method":"E2"})") + message(R"({"method":"E3"})") + R"({"id":1,"res)");
    std::this_thread::sleep_for(50ms);
    write_all(replies, message(R"(ult":{"ok":true}})"));
    seen.push_back(read_command(commands));  // what the responder sent
    // 2: larger than allowed, then a reply to nobody, then a refusal.
    seen.push_back(read_command(commands));
    write_all(replies, message(R"({"id":3,"result":{"x":")" + std::string(5000, 'x') + "\"}}"));
    seen.push_back(read_command(commands));
    write_all(replies, message(R"({"id":99,"result":{}})") + message(R"({"id":4,"error":{"code":-1,"message":"No such method"}})"));
    // 3: unreadable, then nothing at all, then the end.
    seen.push_back(read_command(commands));
    write_all(replies, message(R"({"id":5,"result":{"a":[1,}})"));
    seen.push_back(read_command(commands));
    seen.push_back(read_command(commands));
    sim.finish(pid, 0);
  });

  auto ok = pipe.call("Page.navigate", Json{{"url", "x"}}, "S", 5s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Json{{"ok", true}}));
  // Only the newest events are kept.
  auto e = pipe.wait_event([](const Json& ev) { return ev["method"] == "E2"; }, 10ms);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->has_value());

  auto big = pipe.call("Runtime.evaluate", Json::object(), "S", 5s);
  EXPECT_EQ(error_of(big), "the browser's answer is larger than 1024 bytes");
  auto refused = pipe.call("Nope.nope", Json::object(), "", 5s);
  EXPECT_EQ(error_of(refused), "No such method");
  auto unreadable = pipe.call("A.b", Json::object(), "", 5s);
  EXPECT_TRUE(error_of(unreadable).starts_with("the browser's answer cannot be read: ")) << error_of(unreadable);
  auto silent = pipe.call("A.c", Json::object(), "", 200ms);
  EXPECT_EQ(error_of(silent), "no answer from the browser within 200 ms");
  auto ended = pipe.call("A.d", Json::object(), "", 5s);
  EXPECT_EQ(error_of(ended), kDevToolsClosed);
  browser.join();

  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(parse_json(seen[0]).value_or(Json()),
            (Json{{"id", 1}, {"method", "Page.navigate"}, {"params", {{"url", "x"}}}, {"sessionId", "S"}}));
  EXPECT_EQ(parse_json(seen[1]).value_or(Json()),
            (Json{{"id", 2}, {"method", "Page.dismiss"}, {"params", Json::object()}, {"sessionId", "S"}}));
  EXPECT_EQ(parse_json(seen[2]).value_or(Json()).value("id", 0), 3);
  EXPECT_FALSE(parse_json(seen[4]).value_or(Json()).contains("sessionId"));
  EXPECT_EQ(error_of(pipe.call("A.e", Json::object(), "", 1s)), kDevToolsClosed);
}

}  // namespace
}  // namespace orbitane::desktop
