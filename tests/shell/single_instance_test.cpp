/*
 * Checks how separate starts of a program settle on one running instance, with repeated claims in
 * one process playing the starts. The first claim holds the lock and listens; once serve runs, a
 * later claim sends its arguments and folder over a Unix socket and comes back as forwarded, and
 * the callback gets them on the app's loop thread. serve has to be called before a later claim,
 * which otherwise ends in an error when no answer comes.
 */
#include <chrono>
#include <future>
#include <cstring>
#include <fstream>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::shell {
namespace {
using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

TEST(SecondStartMessage, RoundTripsAnyBytes) {
  // The length is given because a string built from the literal alone would stop at the NUL. An
  // empty argument must survive too rather than vanish from the list.
  SecondStart s{{"/usr/bin/prog", "", std::string("a\0b\xff", 4), "orbitane://x?y=1"}, "/home/u/some dir"};
  auto back = decode_second_start(encode_second_start(s), 1 << 20);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->cwd, s.cwd);
}

TEST(SecondStartMessage, RefusesDamagedMessages) {
  std::string good = encode_second_start({{"prog", "--run-flow=1"}, "/"});
  // The message stops right after the forged bytes, so nothing a count could promise is there and
  // decoding must fail.
  std::string huge_count = good.substr(0, 4) + std::string("\xff\xff\xff\x7f", 4);
  struct Case {
    const char* what;
    std::string bytes;
    // The size limit handed to decoding. The last case sets it one byte below an intact message,
    // so size alone is the reason to refuse.
    std::size_t max;
  } cases[] = {
      {"empty", "", 1 << 20},
      {"foreign", "HTTP/1.1 200 OK\r\n", 1 << 20},
      {"truncated", good.substr(0, good.size() - 1), 1 << 20},
      {"trailing bytes", good + "x", 1 << 20},
      {"forged count", huge_count, 1 << 20},
      {"too large", good, good.size() - 1},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_second_start(c.bytes, c.max)) << c.what;
}

AppConfig config() {
  AppConfig c;
  c.identifier = "test.single";
  c.product_name = "Test";
  return c;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceOptions options() const {
    // run does not exist yet, so claim has to create it; name becomes the stem of the .sock and
    // .lock files in it.
    return {.dir = dir_.path() / "run", .name = "test.app-1", .connect_wait = 2000ms, .io_timeout = 2000ms};
  }

  test::TempDir dir_;
};

TEST_F(SingleInstanceTest, LaterStartsReachTheRunningOneOnItsLoopThread) {
  auto first = SingleInstance::claim(options(), {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcome, Outcome::first);
  struct stat st {};
  ASSERT_EQ(::stat(options().dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder was created for the user alone

  test::RunningApp app(AppBuilder(), config());
  std::mutex mu;
  std::vector<std::pair<SecondStart, bool>> got;
  std::promise<void> two;
  first->instance->serve(app.app(), [&](App& a, SecondStart s) {
    std::lock_guard lk(mu);
    // on_main_thread is asked inside the callback, since the answer depends on the thread that
    // asks.
    got.emplace_back(std::move(s), a.on_main_thread());
    if (got.size() == 2) two.set_value();
  });

  for (const char* flow : {"--run-flow=1", "--run-flow=2"}) {
    auto later = SingleInstance::claim(options(), {{"prog", flow}, "/work"});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->outcome, Outcome::forwarded);
    EXPECT_EQ(later->instance, nullptr);
  }
  ASSERT_EQ(two.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(got[0].first.args, (std::vector<std::string>{"prog", "--run-flow=1"}));
  EXPECT_EQ(got[1].first.args, (std::vector<std::string>{"prog", "--run-flow=2"}));
  EXPECT_EQ(got[0].first.cwd, "/work");
  EXPECT_TRUE(got[0].second);
  first->instance->stop();
}

TEST_F(SingleInstanceTest, ABrokenClientDoesNotStopTheService) {
  auto first = SingleInstance::claim(options(), {{"prog"}, "/"});
  ASSERT_TRUE(first);
  test::RunningApp app(AppBuilder(), config());
  std::promise<std::vector<std::string>> got;
  // The promise takes one value: had the garbage been passed on as a start, the arguments compared
  // at the end would not match.
  first->instance->serve(app.app(), [&](App&, SecondStart s) { got.set_value(s.args); });

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, first->instance->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(fd, "garbage", 7), 7);
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  EXPECT_EQ(::read(fd, &ack, 1), 0);  // closed without taking it
  ::close(fd);

  auto later = SingleInstance::claim(options(), {{"prog", "x.kite"}, "/"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->outcome, Outcome::forwarded);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"prog", "x.kite"}));
}

TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerIsAnError) {
  auto first = SingleInstance::claim(options(), {{"prog"}, "/"});
  ASSERT_TRUE(first);  // holds the lock and listens, but never serves
  auto o = options();
  // A listening socket accepts connections even while unserved, so it is the missing answer that
  // runs out of time; 100 ms keeps that short.
  o.io_timeout = 100ms;
  auto later = SingleInstance::claim(o, {{"prog"}, "/"});
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().find("running instance"), std::string::npos) << later.error();
}

TEST_F(SingleInstanceTest, TheNextStartTakesOverAfterTheFirstEnds) {
  {
    auto first = SingleInstance::claim(options(), {{"prog"}, "/"});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->outcome, Outcome::first);
  }
  // A socket file left behind by an instance that crashed is not in the way either.
  std::ofstream(options().dir / "test.app-1.sock") << "";
  // Binding a Unix socket to a path that exists fails, so the leftover file must be cleared before
  // claim can listen there.
  auto next = SingleInstance::claim(options(), {{"prog"}, "/"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->outcome, Outcome::first);
}

TEST_F(SingleInstanceTest, AFolderOthersCanWriteIsNotUsed) {
  std::filesystem::create_directories(options().dir);
  // The mode is set afterwards because the umask could strip bits from a newly made folder.
  ASSERT_EQ(::chmod(options().dir.c_str(), 0777), 0);
  auto c = SingleInstance::claim(options(), {{"prog"}, "/"});
  // An unsuitable folder is no error: claim succeeds without a guard and gives the reason in
  // detail.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->outcome, Outcome::unguarded);
  EXPECT_NE(c->detail.find("writable by other users"), std::string::npos) << c->detail;
  EXPECT_FALSE(std::filesystem::exists(options().dir / "test.app-1.lock"));
}

}  // namespace
}  // namespace orbitane::shell
