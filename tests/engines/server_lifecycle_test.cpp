/*
 * Starts, queries and stops the engine with a fake server program in place of the real one. The
 * fixture lays out an engine folder and a model folder, and start() and the status and stop calls
 * share one state holding the process, the model and the port. The fake writes its arguments and
 * its port to files beside itself; tests wait for those files, because a start returns before the
 * server is up. TearDown stops whatever a test left running.
 */
#include <csignal>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "engine_fixture.hpp"
#include "engines/server_install.hpp"
#include "engines/server_lifecycle.hpp"
#include "platform/linux/process.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EngineFixture;
using test_support::read_file;
using test_support::write_file;

class ServerLifecycle : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(f_.settings.llama_engine_dir());
    // Copied into the engine folder under the name the settings give, since the engine is looked
    // for there and the fake writes its files beside itself.
    fs::copy_file(ORBITANE_FAKE_LLAMA_SERVER, exe());
    write_file(fs::path(exe().string() + ".any-port"), "");
    // The upper-case ending is deliberate: model files are found whatever the case of .gguf.
    write_file(models() / "m1" / "model.GGUF", "weights");
  }
  // Stopping without a running engine is allowed, so this fits tests that stopped it themselves.
  // Without it the child process could outlive the test.
  void TearDown() override { (void)stop_engine(state_); }

  fs::path exe() const { return llama_server_exe_path(f_.settings); }
  fs::path models() const { return f_.root / "data" / "gguf"; }
  // Left out, port and context size become 8081 and 16384, as the first test's command line shows.
  Result<Json> start(const std::string& id, std::optional<std::uint16_t> port = {},
                     std::optional<std::uint32_t> ctx = {}) {
    return start_engine(f_.settings, processes_, state_, id, port, ctx, data_root_);
  }
  // The file the fake server writes once it runs (its arguments, its port).
  std::string wait_for(const std::string& suffix) const {
    fs::path p = exe().string() + suffix;
    // Looks up to 500 times, 10 ms apart, so about 5 seconds before it goes on to read whatever is
    // there.
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return read_file(p);
  }
  // Needs a started server: the handle behind the lock is empty before a start and after a stop.
  pid_t pid() { return (**state_.server_process.lock())->pid(); }

  EngineFixture f_;
  platform::LinuxProcesses processes_;
  ManagedEngineState state_;
  // Built from f_, so it has to be declared after it; members are initialised in the order of
  // declaration.
  std::optional<std::string> data_root_ = (f_.root / "data").string();
};

TEST_F(ServerLifecycle, StartPassesTheExactCommandLineAndTheServerAnswers) {
  EXPECT_EQ(*start("m1"), "引擎已启动，正在加载模型 m1");
  // The fake writes one argument to a line. The order is part of the check, and so is the loopback
  // address the server is told to listen on.
  EXPECT_EQ(wait_for(".argv"), fmt::format("--model\n{}\n--port\n8081\n--ctx-size\n16384\n--host\n127.0.0.1\n",
                                           (models() / "m1" / "model.GGUF").string()));
  // The command line asks for 8081, but the health request goes to the port the fake reports.
  int port = std::stoi(wait_for(".port"));
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  auto health = (*client)->fetch(req);
  ASSERT_TRUE(health) << health.error();
  EXPECT_THAT(health->body, testing::HasSubstr("\"ok\""));

  EXPECT_EQ(to_compact(*get_engine_status(f_.settings, state_)),
            fmt::format(R"({{"installed":true,"running":true,"loaded_model":"m1","port":8081,"exe_file_size":{}}})",
                        fs::file_size(exe())));
  // A second start changes nothing.
  EXPECT_EQ(*start("m1", 9999), "引擎已在运行中");
  EXPECT_EQ((*get_engine_status(f_.settings, state_))["port"], 8081);
}

TEST_F(ServerLifecycle, PortAndContextSizeAreTakenAsGiven) {
  // Zero is a given value and must not be mistaken for a missing one, which would turn it into
  // 8081.
  ASSERT_TRUE(start("m1", std::uint16_t{0}, 2048u));
  EXPECT_THAT(wait_for(".argv"), testing::HasSubstr("--port\n0\n--ctx-size\n2048\n"));
  EXPECT_EQ((*get_engine_status(f_.settings, state_))["port"], 0);
}

TEST_F(ServerLifecycle, StatusNoticesACrashAndTheNextStartStartsAgain) {
  // The fake reads the model file, and the text "crash" makes it exit by itself.
  write_file(models() / "bad" / "m.gguf", "crash");
  ASSERT_TRUE(start("bad"));
  // Until a status call notices the exit, the engine counts as running.
  EXPECT_EQ(*start("m1"), "引擎已在运行中");
  Json status;
  for (int i = 0; i < 500; ++i) {
    status = *get_engine_status(f_.settings, state_);
    if (!status["running"]) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["loaded_model"], nullptr);
  // The status call that notices the exit also drops the handle; that is what lets the next start
  // go ahead.
  EXPECT_FALSE(**state_.server_process.lock());
  EXPECT_EQ(*start("m1"), "引擎已启动，正在加载模型 m1");
}

TEST_F(ServerLifecycle, StopKillsAndReapsTheServer) {
  EXPECT_EQ(*stop_engine(state_), "没有运行中的引擎实例");
  ASSERT_TRUE(start("m1"));
  wait_for(".port");
  // Read before the stop, which empties the handle.
  pid_t p = pid();
  EXPECT_EQ(*stop_engine(state_), "引擎已停止");
  // Signal 0 sends nothing and just asks whether the process exists. A killed but unreaped child
  // still exists, so a failure here proves that it was waited for as well.
  EXPECT_NE(::kill(p, 0), 0) << "the server still exists";
  EXPECT_EQ(**state_.current_model.lock(), std::nullopt);
  // The stop clears the model but leaves the port as it was.
  EXPECT_EQ(**state_.server_port.lock(), 8081);
  EXPECT_EQ(*stop_engine(state_), "没有运行中的引擎实例");
}

TEST_F(ServerLifecycle, ConcurrentStartsMakeOneProcess) {
  std::vector<std::future<Result<Json>>> starts;
  // launch::async gives each call a thread of its own; the default policy might run them one after
  // another in get().
  for (int i = 0; i < 8; ++i) starts.push_back(std::async(std::launch::async, [&] { return start("m1"); }));
  int started = 0, running = 0;
  for (auto& s : starts) {
    Json answer = *s.get();
    started += answer == "引擎已启动，正在加载模型 m1";
    running += answer == "引擎已在运行中";
  }
  // Looking for a running server and storing the new one must happen under one lock. Of 8 calls
  // one then starts it and the other 7 find it running.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(running, 7);
}

TEST_F(ServerLifecycle, RefusalsBeforeAnythingStarts) {
  write_file(models() / "empty" / "readme.txt", "");
  write_file(models() / "file", "");
  // "../../appdata" fails on its slashes. ".." is made of allowed characters, so it passes that
  // test and needs the separate path check.
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"none", "模型 none 不存在"},
      {"empty", "模型目录 empty 中未找到 .gguf 文件"},
      {"../../appdata", "非法的模型标识，只允许字母、数字、点、横线和下划线"},
      {"..", "非法的模型路径"},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.id).error(), c.error) << c.id;
  // "file" exists but is no folder, so it gets past the existence check and fails when it is
  // listed. The rest of the text comes from the system.
  EXPECT_THAT(start("file").error(), testing::StartsWith("读取模型目录失败: "));
  fs::remove(exe());
  EXPECT_EQ(start("m1").error(), "引擎未安装，请先安装引擎");
  EXPECT_EQ(start("none").error(), "模型 none 不存在");  // the model is checked first
  EXPECT_FALSE(**state_.server_process.lock());
  EXPECT_EQ(to_compact(*get_engine_status(f_.settings, state_)),
            R"({"installed":false,"running":false,"loaded_model":null,"port":8081,"exe_file_size":null})");
}

TEST_F(ServerLifecycle, AServerOnTheSearchPathIsUsedWhenNoneIsInstalled) {
  fs::path bin = f_.root / "bin";
  fs::create_directories(bin);
  // Moving the program leaves the engine folder without one, so the search path is what remains.
  // Its marker file has to move along, since it is looked for beside the program.
  fs::rename(exe(), bin / "llama-server");
  fs::rename(exe().string() + ".any-port", (bin / "llama-server").string() + ".any-port");
  f_.settings.program_search_path = "/nonexistent:" + bin.string();
  EXPECT_EQ(*check_engine_installed(f_.settings), true);
  // The system's program is taken as it is: no size for the floor that catches broken downloads.
  auto status = *get_engine_status(f_.settings, state_);
  EXPECT_EQ(status["installed"], true);
  EXPECT_TRUE(status["exe_file_size"].is_null());
  ASSERT_TRUE(start("m1"));
  fs::path argv = (bin / "llama-server").string() + ".argv";
  // wait_for() looks beside exe(), where nothing runs in this test, so the same wait is written
  // out for the other folder.
  for (int i = 0; i < 500 && !fs::exists(argv); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(argv));
}

}  // namespace
}  // namespace orbitane::engines
