/*
 * Drives the process manager against a fake helper program and checks its replies, its log lines
 * and what the helper itself recorded. A test writes the helper's behaviour to a JSON file beside
 * the program and then sends a request, which takes the manager's lock, writes one line and waits
 * for the reply. The first request starts the helper and later ones reuse it, until a time-out or
 * the end of its output makes the next request start another. The helper's logs of starts and
 * requests tell these two courses apart, so most tests count starts as well as looking at answers.
 */
#include "desktop/process_manager.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "platform/linux/process.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts line ends, so a last line still being written without its newline is not counted.
std::size_t count_lines(const fs::path& p) {
  std::string s = test::read_file(p);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A fake helper copied into a folder of its own (its working folder), with its behaviour file.
struct FakeHelper {
  // Declared before program, whose initial value is made from it.
  test::TempDir dir;
  fs::path program = dir / "RapidOCR-json.exe";
  FakeHelper() { fs::copy_file(ORBITANE_FAKE_OCR_HELPER, program); }
  // Replaces the whole file: a setting from an earlier call that is not given again is gone. A
  // running helper follows the new behaviour from its next request on.
  void configure(const Json& behaviour) const { std::ofstream(dir / "fake-helper.json") << behaviour.dump(); }
  std::size_t starts() const { return count_lines(dir / "starts.log"); }
  std::string requests() const { return test::read_file(dir / "requests.log"); }
};

class ProcessManagerTest : public ::testing::Test {
 protected:
  // Declared first so that it outlives the rest. The managers are locals of the tests and are gone
  // before the fixture is taken down.
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  FakeHelper helper;
  test::StdoutCapture out;

  // With 10 s a helper that answers or ends is never mistaken for a late one; tests of the
  // time-out pass a short one instead.
  std::unique_ptr<ProcessManager> manager(std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<ProcessManager>(runtime.io(), platform::make_linux_processes(), helper.program, ProcessManagerOptions{.timeout = timeout});
  }

  // Holds the lock until the reply is in, so one call is a complete exchange. send_request takes
  // the lock as an argument, which is why it has to be acquired first.
  static ProcessManager::Reply ask(ProcessManager& m, const Json& params = {{"image_path", "/x.png"}}) {
    auto lock = m.mutex().lock().get();
    return m.send_request(lock, params).get();
  }
};

TEST_F(ProcessManagerTest, FirstRequestStartsTheHelperAndLaterOnesReuseIt) {
  helper.configure({{"reply", R"({"code":100,"data":[]})"}});
  auto m = manager();
  // Making the manager starts nothing; the helper comes with the first request.
  EXPECT_FALSE(m->running());
  for (int i = 0; i < 3; ++i) {
    auto r = ask(*m);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, Json::parse(R"({"code":100,"data":[]})"));
  }
  EXPECT_TRUE(m->running());
  EXPECT_EQ(m->pending(), 0u);
  EXPECT_EQ(helper.starts(), 1u);
  EXPECT_EQ(out.count("[ProcessManager] Starting plugin: \"" + helper.program.string() + "\""), 1u);
}

TEST_F(ProcessManagerTest, WritesOneCompactLineWithUtf8AndEscapes) {
  auto m = manager();
  ASSERT_TRUE(ask(*m, {{"image_path", "/图片/a \"b\"\\c.png"}}));
  EXPECT_EQ(helper.requests(), "{\"image_path\":\"/图片/a \\\"b\\\"\\\\c.png\"}\n");
}

TEST_F(ProcessManagerTest, SkipsBannersBlankLinesAndAcceptsCrLf) {
  // The banner comes on stdout before the reply and is not JSON, so it has to be logged and passed
  // over. The second stderr line is only spaces.
  helper.configure({{"banner", "RapidOCR ready, loading models..."},
                    {"stderr", {"  model loaded  ", "   "}},
                    {"mode", "crlf"},
                    {"reply", R"({"code":100,"data":null})"}});
  auto m = manager();
  auto r = ask(*m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value["code"], 100);
  // Here an empty line precedes the reply; taken for an answer, it would fail this request.
  helper.configure({{"mode", "blank_first"}, {"reply", R"({"code":101})"}});
  r = ask(*m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value["code"], 101);
  std::this_thread::sleep_for(100ms);  // the stderr reader runs on its own
  auto lines = out.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ProcessManager] Non-JSON stdout: RapidOCR ready, loading models..."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Plugin Log] model loaded"), lines.end());
  // Two stderr lines were written but one is logged: the blank one is dropped and the other is
  // trimmed.
  EXPECT_EQ(out.count("[Plugin Log]"), 1u);
  EXPECT_EQ(out.count("[ProcessManager] Received unexpected"), 0u);
}

TEST_F(ProcessManagerTest, LateReplyTimesOutAndTheNextRequestGetsAFreshHelper) {
  // The helper would answer after 1500 ms, five times the time-out given below.
  helper.configure({{"mode", "late"}, {"delay_ms", 1500}});
  auto m = manager(300ms);
  auto r = ask(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Request timed out");
  EXPECT_EQ(out.count("[ProcessManager] Timeout! Restarting process to ensure clean state."), 1u);
  EXPECT_FALSE(m->running());

  // The late reply of the ended helper never answers the next request.
  helper.configure({{"reply", R"({"code":7})"}});
  r = ask(*m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value["code"], 7);
  // The time-out ended the first helper, so the answer 7 came from a second one.
  EXPECT_EQ(helper.starts(), 2u);
  EXPECT_EQ(out.count("[ProcessManager] Starting plugin: "), 2u);
}

// A helper whose output ends (it exits, or prints what is not UTF-8) fails the waiting request at
// once, and the next request starts a new helper instead of writing to the old one.
TEST_F(ProcessManagerTest, HelperWhoseOutputEndsIsReplacedAtTheNextRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit", "[ProcessManager] Stdout reader loop ended"},
      {"invalid_utf8", "[ProcessManager] Error reading stdout: stream did not contain valid UTF-8"},
  };
  // The time-out stays at 10 s, so the error below can only come from the output's end.
  auto m = manager();
  std::size_t starts = 1;  // the first helper; each case's end brings one more
  for (auto [mode, line] : cases) {
    helper.configure({{"mode", mode}});
    auto r = ask(*m);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error(), "Channel closed (process likely crashed)");
    EXPECT_EQ(out.count(line), 1u) << mode;
    helper.configure({{"mode", "reply"}});
    ASSERT_TRUE(ask(*m)) << mode;
    // Traced: helper 1 exits and helper 2 answers, so 2 starts. Helper 2 then also takes the
    // invalid_utf8 request and ends, and helper 3 answers, so 3 starts.
    EXPECT_EQ(helper.starts(), ++starts) << mode;
  }
}

// One deadline timer serves every request: each late one times out a full time-out after its
// write, whatever was answered or timed out before it.
TEST_F(ProcessManagerTest, EveryLateRequestTimesOutAfterItsOwnWrite) {
  auto m = manager(300ms);
  // The order covers a late request after an answered one, after a late one, and an answer in
  // between. A deadline left over from an earlier request would end a later one too soon.
  for (const char* mode : {"reply", "late", "late", "reply", "late"}) {
    helper.configure({{"mode", mode}, {"delay_ms", 3000}});
    auto t0 = std::chrono::steady_clock::now();
    auto r = ask(*m);
    if (std::string_view(mode) == "reply") {
      ASSERT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error(), "Request timed out");
    // Measured from before the request, so starting a helper only adds to it. A shorter time would
    // mean that an older deadline had fired.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  }
  EXPECT_EQ(out.count("[ProcessManager] Timeout! Restarting process to ensure clean state."), 3u);
}

// A line longer than the pipe holds is written whole once the helper reads it.
TEST_F(ProcessManagerTest, ALineLongerThanThePipeHoldsIsWrittenWhole) {
  auto m = manager();
  // 1 << 20 is 1,048,576 characters, while a Linux pipe holds 64 KiB by default, so one write
  // cannot take the line at once.
  const std::string path = "/" + std::string(1 << 20, 'p') + ".png";
  auto r = ask(*m, {{"image_path", path}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(helper.requests(), "{\"image_path\":\"" + path + "\"}\n");
  // A short request afterwards shows that no rest of the long line was left to spoil the next one.
  ASSERT_TRUE(ask(*m));
}

TEST_F(ProcessManagerTest, MissingProgramFailsEachRequestAndKeepsNothing) {
  auto m = std::make_unique<ProcessManager>(runtime.io(), platform::make_linux_processes(), helper.dir / "absent" / "RapidOCR-json.exe");
  // The second round shows that a failed start is not remembered: the manager tries again and
  // reports the same error.
  for (int i = 0; i < 2; ++i) {
    auto r = ask(*m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to spawn process: ")) << r.error();
    EXPECT_FALSE(m->running());
  }
  EXPECT_EQ(out.count("[ProcessManager] Starting plugin: "), 2u);
}

TEST_F(ProcessManagerTest, ConcurrentRequestsAreServedOneAfterTheOther) {
  // Each answer takes 50 ms, so the eight callers pile up at the lock. Served in turn they need
  // about 400 ms, far below the time-out.
  helper.configure({{"mode", "late"}, {"delay_ms", 50}});
  auto m = manager();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      // The threads only count successes, and the check is made after they have been joined.
      if (ask(*m, {{"image_path", "/" + std::to_string(i)}})) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(helper.starts(), 1u);
  EXPECT_EQ(count_lines(helper.dir / "requests.log"), 8u);
}

TEST_F(ProcessManagerTest, UnaskedReplyIsNotKeptForTheNextRequest) {
  // Two replies per request: the second arrives with nothing queued.
  helper.configure({{"mode", "crlf"}, {"reply", "{\"code\":1}\r\n{\"code\":2}"}});
  auto m = manager();
  auto r = ask(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value["code"], 1);
  // The second reply arrives after the first has been handed over, so its log line is polled for
  // up to 50 times 20 ms, one second in all.
  for (int i = 0; i < 50 && out.count("[ProcessManager] Received unexpected") == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out.count("[ProcessManager] Received unexpected stdout (no pending req): {\"code\":2}"), 1u);
  r = ask(*m);
  ASSERT_TRUE(r);
  // Had the extra reply been kept, this request would have received its 2 instead of the new 1.
  EXPECT_EQ(r->value["code"], 1);
}

TEST_F(ProcessManagerTest, RepeatedKeysAreRecordedForTheRecordReaders) {
  helper.configure({{"reply", R"({"code":100,"code":101,"data":[{"text":"a","text":"b"}]})"}});
  auto m = manager();
  auto r = ask(*m);
  ASSERT_TRUE(r);
  // The first of two equal keys gives the value; the second is only recorded.
  EXPECT_EQ(r->value["code"], 100);
  // A repeated key is named by its path from the top, with array positions as numbers: the doubled
  // text in the first element of data is /data/0/text.
  EXPECT_EQ(r->repeated, (std::set<std::string>{"/code", "/data/0/text"}));
}

// The application's states go after its runtime: a manager that outlives the runtime's end has
// ended its helper with it, and its requests fail instead of touching the ended runtime.
TEST(ProcessManagerLifetime, OutlivingTheRuntimeEndsTheHelper) {
  FakeHelper helper;
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.workers = 2, .blocking = 2});
  auto m = std::make_unique<ProcessManager>(runtime->io(), platform::make_linux_processes(), helper.program);
  {
    // The inner block gives the lock back before the runtime is stopped.
    auto lock = m->mutex().lock().get();
    ASSERT_TRUE(m->send_request(lock, {{"image_path", "/x"}}).get());
  }
  // The helper logs its process id when it starts. There has been one start, so the number read is
  // that of the helper in use.
  const pid_t pid = std::stoi(test::read_file(helper.dir / "starts.log"));
  runtime->shutdown();
  EXPECT_FALSE(m->running());
  // Signal 0 sends nothing and only asks whether the id exists. A process that has ended but was
  // not waited for would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
  {
    // The lock can still be taken after the end; it is the request that fails, and at once.
    auto lock = m->mutex().lock().get();
    auto r = m->send_request(lock, {{"image_path", "/x"}}).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The runtime has stopped");
  }
  // The manager goes while the stopped runtime object still exists, as it was built on that
  // runtime's io().
  m.reset();
  runtime.reset();
}

}  // namespace
}  // namespace orbitane::desktop
