// Bursts of session-folder calls through the bridge of the application as `orbitane --headless`
// assembles it, then a quit: every call answers, a short call is not held up, and the quit ends.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "platform/platform.hpp"
#include "quiet_options.hpp"
#include "support/bridge_client.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace orbitane::app {
namespace {
using namespace std::chrono_literals;
using test::RawConnection;

// The sessions live in `root`, which may outlive one application: later bursts then open the
// databases an earlier one made (what a user's pages do at every start).
class Burst {
 public:
  explicit Burst(std::filesystem::path root) : root_(std::move(root)) {
    RunOptions o = quiet_options(data_.path());
    o.platform = platform::sim_platform();
    auto a = assemble(o);
    if (!a) throw std::runtime_error(a.error());
    run_ = std::make_unique<test::RunningApp>(std::move(*a), on_run_event);
  }
  test::RunningApp& run() { return *run_; }

  // Sends `n` init_chat_dir calls at once and a check_path_exists right behind them; answers how
  // many answered with a database path, how long the short call took and how long the burst took.
  struct Sent {
    int ok = 0;
    std::chrono::nanoseconds probe{}, all{};
  };
  Sent send(int n) {
    const int port = run_->backend().port();
    const std::string& token = run_->backend().token();
    const std::string root = root_.string();
    std::vector<RawConnection> conns;
    for (int i = 0; i < n; ++i) conns.emplace_back(port);
    for (int i = 0; i < n; ++i) {
      Json args{{"sessionId", fmt::format("session{:06d}", i)}, {"isProject", i % 2 == 0}, {"customRoot", root}};
      conns[i].send(test::call_request("init_chat_dir", to_compact(args), token));
    }
    RawConnection probe(port);
    auto t0 = std::chrono::steady_clock::now();
    probe.send(test::call_request("check_path_exists", to_compact(Json{{"path", root}}), token));
    auto p = probe.read_reply();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(p.status, 200) << p.body;
    Sent sent{.probe = took};
    for (auto& c : conns) {
      auto r = c.read_reply(30s);
      sent.ok += r.status == 200 && r.body.find("session.db") != std::string::npos;
    }
    sent.all = std::chrono::steady_clock::now() - t0;
    return sent;
  }

  // cmd_quit_app, then the time until the loop has ended.
  std::chrono::nanoseconds quit() {
    RawConnection q(run_->backend().port());
    q.send(test::call_request("cmd_quit_app", "{}", run_->backend().token()));
    auto r = q.read_reply();
    EXPECT_EQ(r.body, "null");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_->join(), 0);
    return std::chrono::steady_clock::now() - t0;
  }

 private:
  test::TempDir data_;
  std::filesystem::path root_;
  std::unique_ptr<test::RunningApp> run_;
};

TEST(Burst, TwoHundredSessionFoldersAtOnceThenAQuitTwentyTimesOver) {
  test::TempDir root;
  for (int round = 0; round < 20; ++round) {
    Burst b(root.path());
    auto sent = b.send(200);
    EXPECT_EQ(sent.ok, 200) << "round " << round;
    // A short call is not queued behind the burst's file and database work: it answers quickly,
    // or (on a machine slowed by other work) well before the burst is through; one queued behind
    // it would answer with the last of them.
    EXPECT_TRUE(sent.probe < 500ms * test::kSlowdown || sent.probe < sent.all * 3 / 4)
        << "round " << round << ": " << sent.probe / 1ms << " ms of " << sent.all / 1ms << " ms";
    EXPECT_LT(b.quit(), 5s) << "round " << round;
    EXPECT_FALSE(b.run().app().abandoned_work());
  }
}

TEST(Burst, CallsMadeWhileTheLoopIsBusyAllAnswerAfterIt) {
  test::TempDir root;
  for (int round = 0; round < 2; ++round) {
    Burst b(root.path());
    b.run().app().run_on_main([] { std::this_thread::sleep_for(2s); });
    EXPECT_EQ(b.send(200).ok, 200) << "round " << round;
    EXPECT_LT(b.quit(), 5s);
  }
}

}  // namespace
}  // namespace orbitane::app
