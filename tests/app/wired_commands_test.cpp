// The session, user-state and knowledge-base commands reached through the real bridge of the
// assembled application.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <thread>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "engines/managed_engine_state.hpp"
#include "platform/platform.hpp"
#include "platform/sim/process.hpp"
#include "platform/sim/system_ocr.hpp"
#include "desktop/desktop_settings.hpp"
#include "desktop/headless_browser.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

// `root_` is the folder the tests pass as a custom root or data root. It is separate from `data_`,
// which holds the application's own data folder.
class WiredCommands : public AssembledAppTest {
 protected:
  test::TempDir root_;
};

// The folder name ends in the last six characters of the session id: `...4b5c6d3b4c5d` gives
// `chat-3b4c5d`. The prefix is `chat-` because `isProject` is false.
TEST_F(WiredCommands, SessionFolderDatabaseAndSearch) {
  const std::string id = "7d1e2f3a-0b1c-4d2e-8f3a-4b5c6d3b4c5d";
  Json db = call("init_chat_dir", {{"sessionId", id}, {"isProject", false}, {"customRoot", root_.path().string()}});
  ASSERT_TRUE(db.is_string()) << db;
  EXPECT_EQ(fs::path(db.get<std::string>()), root_.path() / "chat" / "chat-3b4c5d" / "session.db");
  EXPECT_TRUE(fs::exists(db.get<std::string>()));

  // This command works out the folder from the id again, so both commands must shorten the id in
  // the same way to end up in one session folder.
  Json dir = call("get_chat_kb_dir", {{"sessionId", id}, {"isProject", false}, {"customRoot", root_.path().string()}});
  EXPECT_EQ(fs::path(dir.get<std::string>()), root_.path() / "chat" / "chat-3b4c5d" / "data");

  // A new database has no messages, and the search answers with an empty list, not with an error.
  EXPECT_EQ(call("search_chat_messages", {{"dbPath", db}, {"query", "hello"}}), Json::array());
  EXPECT_EQ(call("check_path_exists", {{"path", db}}), true);
  // Refused before any folder is made.
  Json bad = call("init_chat_dir", {{"sessionId", "ab/cdef"}, {"isProject", true}, {"customRoot", root_.path().string()}});
  EXPECT_TRUE(bad.get<std::string>().starts_with("error: ")) << bad;
  EXPECT_FALSE(fs::exists(root_.path() / "chat" / "proj-ab"));
}

// More callers at once than the blocking pool has threads: every one is answered alike.
TEST_F(WiredCommands, ABurstOfPowerShellProbesIsAnsweredWhole) {
  // Whether PowerShell exists depends on the machine running the test, so the first answer serves
  // as the reference for all the others.
  const std::string first = wire("powershell_available", Json::object());
  ASSERT_TRUE(first == "true" || first == "false") << first;
  // The vector gets its full size before the threads start. Each thread writes only its own slot
  // and nothing is reallocated, so no lock is needed.
  std::vector<std::string> answers(96);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads are already running.
    callers.emplace_back([&, i] {
      auto r = run_->call("powershell_available", "{}");
      answers[i] = !r ? "no answer" : std::to_string(r->status) + " " + r->body;
    });
  }
  // The joins must come before the answers are read; they also make the threads' writes visible
  // here.
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "200 " + first);
  EXPECT_EQ(wire("powershell_available", Json::object()), first);
}

TEST_F(WiredCommands, UserStateAnswersAndAnnouncesChanges) {
  EXPECT_EQ(call("plugin_user_get_state", Json::object()), nullptr);
  Json user = {{"id", "u-1"}, {"name", "测试"}};
  EXPECT_EQ(call("plugin_user_update_state", {{"userInfo", user}}), nullptr);
  EXPECT_EQ(call("plugin_user_get_state", Json::object()), user);
  EXPECT_EQ(call("plugin_user_clear_state", Json::object()), nullptr);
  EXPECT_EQ(call("plugin_user_get_state", Json::object()), nullptr);
  // The complete list is compared, so the three reads of the state must not announce anything: one
  // event for the update and one for the clearing.
  std::vector<std::string> names;
  for (const auto& [event, payload] : run_->backend().emitted()) names.push_back(event);
  EXPECT_EQ(names, (std::vector<std::string>{"user-data-refreshed", "user-logged-out"}));
}

TEST_F(WiredCommands, KnowledgeBaseStatusBeforeAnyModel) {
  EXPECT_EQ(call("plugin_kb_get_status", {{"projectId", "p1"}}),
            (Json{{"device_type", "CPU"}, {"model_files", false}, {"model_loaded", false}, {"store_initialized", false}}));
  // Embedding needs a model and fails without one, while setting the mirror and the initialisation
  // below are accepted.
  EXPECT_EQ(call("plugin_kb_test_embedding", {{"testText", "hi"}}), "error: Model not initialized");
  EXPECT_EQ(call("plugin_kb_set_mirror", {{"url", "http://127.0.0.1:1"}}), nullptr);
  EXPECT_EQ(call("plugin_kb_init", {{"dbPath", "x"}}), nullptr);
}

TEST_F(WiredCommands, KnowledgeRecordsAndStoreThroughTheBridge) {
  std::string data = (root_.path() / "p" / "data").string();
  EXPECT_EQ(call("plugin_kb_init_project", {{"projectId", "p"}, {"kbDir", data}}), nullptr);
  // The store is opened per project and does not depend on a model being loaded.
  EXPECT_EQ(call("plugin_kb_get_status", {{"projectId", "p"}})["store_initialized"], true);
  // Records in either form reach the body; a malformed one is refused before it runs.
  Json batch = {{"projectId", "p"},
                {"chunks", Json::array({{{"id", "a"}, {"content", "x"}}, Json::array({"b", "y", nullptr})})},
                {"nodes", Json::array()},
                {"edges", Json::array({{{"source_id", "a"}, {"target_id", "b"}, {"relation_type", "r"}}})}};
  // One chunk is an object and the other an array in field order. The error about the model comes
  // from the command's body, which shows that both forms were decoded.
  EXPECT_EQ(call("plugin_kb_save_knowledge_batch", batch), "error: Model not initialized");
  // The array form needs all three elements; a missing one is not filled in, and the message gives
  // the index of the bad record.
  batch["chunks"] = Json::array({Json::array({"a", "x"})});
  EXPECT_EQ(call("plugin_kb_save_knowledge_batch", batch),
            "error: invalid args `chunks` for command `plugin_kb_save_knowledge_batch`: invalid length 2, expected "
            "struct DocumentChunk with 3 elements at index 0");
  batch["chunks"] = Json::array();
  // `relation` and `relation_type` are two names for one field, so giving both counts as a
  // duplicate. The bad chunk is removed first, since its error would otherwise be the one
  // reported.
  batch["edges"] = Json::array({{{"source_id", "a"}, {"target_id", "b"}, {"relation", "r"}, {"relation_type", "s"}}});
  EXPECT_EQ(call("plugin_kb_save_knowledge_batch", batch),
            "error: invalid args `edges` for command `plugin_kb_save_knowledge_batch`: duplicate field `relation` at "
            "index 0");
  batch["edges"] = Json::array();
  // With nothing to save the command answers before it needs a model, so this is not the model
  // error seen above.
  EXPECT_EQ(call("plugin_kb_save_knowledge_batch", batch), "No data to save");
  Json chunks = call("plugin_kb_ingest_text", {{"content", "hello"}, {"sourcePath", "memory"}, {"filename", "note"}});
  ASSERT_EQ(chunks.size(), 1u) << chunks;
  // The metadata is a string containing JSON, not a nested object, so it is compared as text.
  EXPECT_EQ(chunks[0]["metadata"], R"({"chunk_index":0,"filename":"note","source":"memory"})");
  EXPECT_EQ(call("plugin_kb_query", {{"query", "q"}, {"topK", 3}, {"projectId", "p"}}), "error: Model not initialized");
  // The project folder does not exist, and the command still answers null and not an error.
  EXPECT_EQ(call("plugin_kb_backfill_project", {{"projectId", "p"}, {"projectDir", (root_.path() / "none").string()}}),
            nullptr);
}

TEST_F(WiredCommands, LocalEnginesBeforeAnyInstall) {
  // `wire` compares the raw text of the answer, so the order of the keys and the explicit nulls
  // are checked too. The port is reported even though no engine is running.
  EXPECT_EQ(wire("get_engine_status", Json::object()),
            R"({"installed":false,"running":false,"loaded_model":null,"port":8081,"exe_file_size":null})");
  EXPECT_EQ(call("check_engine_installed", Json::object()), false);
  // No Python runtime installed: the system's python3 is asked (here a simulated child, which
  // says it lacks the modules).
  auto& sim = dynamic_cast<platform::SimProcesses&>(*platform_->processes);
  // The command waits for its child process, and a simulated child ends only when told to. A
  // second thread has to do that while this one is blocked in the call.
  std::thread answer([&] {
    // Polls for at most 1000 rounds of 5 ms, about five seconds, so the thread ends even if the
    // child is never started.
    for (int i = 0; i < 1000; ++i) {
      auto calls = sim.calls();
      std::vector<std::string> spawns;
      // Other calls are dropped first because the simulated process id follows from the position
      // among the spawns: the third spawn, with `k` = 2, has the id 100002.
      for (const auto& c : calls) if (c.starts_with("spawn ")) spawns.push_back(c);
      for (std::size_t k = 0; k < spawns.size(); ++k) {
        if (spawns[k].find("python3 -I -c") != std::string::npos) {
          sim.finish(static_cast<pid_t>(100000 + k), 1);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(call("verify_python_installation", Json::object()), false);
  // The thread uses `sim` and must have ended before the test goes on or returns.
  answer.join();
  EXPECT_EQ(call("list_local_models", {{"dataRoot", root_.path().string()}}), Json::array());
  // Stopping or deleting something absent gives a plain message, whereas starting an unknown model
  // is an error. The cancel commands below accept the request although nothing is in progress.
  EXPECT_EQ(call("stop_engine", Json::object()), "没有运行中的引擎实例");
  EXPECT_EQ(call("start_engine", {{"modelId", "m1"}}), "error: 模型 m1 不存在");
  EXPECT_EQ(call("delete_local_model", {{"modelId", "m1"}}), "模型不存在");
  EXPECT_EQ(call("cancel_engine_install", Json::object()), "Cancellation requested");
  EXPECT_EQ(call("cancel_python_install", Json::object()), "Cancellation requested");
  EXPECT_EQ(call("cancel_model_download", {{"modelId", "m1"}}), "Cancellation requested");
  EXPECT_EQ(wire("check_directml", Json::object()),
            R"({"installed":false,"version":null,"needs_install":true,"path":null})");
  EXPECT_EQ(call("set_active_plugin_version", {{"id", "rapid-ocr-json"}, {"version", "v1"}}),
            "error: Version v1 not installed");
}

TEST_F(WiredCommands, TheStartedServerIsKilledWithTheApplication) {
  // The engine folder below the application data folder, which the test's data home holds.
  fs::path engine_dir = data_.path() / "com.korv.orbitane" / "Orbitane_Data" / "engines" / "llama-server-vulkan";
  fs::create_directories(engine_dir);
  // An empty file is enough, since the simulated process service does not execute it.
  std::ofstream(engine_dir / "llama-server.exe") << "";
  // The model's id is the name of its folder below `gguf` in the data root, here `m1`.
  fs::create_directories(root_.path() / "gguf" / "m1");
  std::ofstream(root_.path() / "gguf" / "m1" / "m.gguf") << "weights";

  EXPECT_EQ(call("start_engine", {{"modelId", "m1"}, {"dataRoot", root_.path().string()}}),
            "引擎已启动，正在加载模型 m1");
  // The shared pointer keeps the process service alive after the application has ended, so the
  // last line can still ask about the process.
  auto processes = std::dynamic_pointer_cast<platform::SimProcesses>(
      run_->app().state<platform::Platform>()->processes);
  ASSERT_TRUE(processes);
  auto engine = run_->app().state<engines::ManagedEngineState>();
  // The lock is held by a temporary and is released at the end of this statement; holding it
  // longer could block the commands that follow.
  pid_t pid = (**engine->server_process.lock())->pid();
  EXPECT_TRUE(processes->running(pid));
  EXPECT_EQ(call("delete_local_model", {{"modelId", "m1"}, {"dataRoot", root_.path().string()}}),
            "error: 该模型正在运行中，请先停止引擎再删除");
  EXPECT_EQ(call("get_engine_status", Json::object())["running"], true);

  EXPECT_EQ(call("cmd_quit_app", Json::object()), nullptr);
  // Waits until the application has really ended. Checking the process any earlier would race with
  // the shutdown that kills it.
  EXPECT_EQ(run_->join(), 0);
  EXPECT_FALSE(processes->running(pid)) << "the inference server was not killed";
}

// No helper is installed in the test's data folder: the helper cannot start and the (sim) system
// OCR answers.
TEST_F(WiredCommands, OcrCommandsCheckThePathAndFallBack) {
  auto platform = run_->app().state<platform::Platform>();
  // Makes every start of a process fail, so the helper cannot answer and the fallback must.
  dynamic_cast<platform::SimProcesses&>(*platform->processes).set_failure("spawn", "No such file or directory");
  const fs::path image = root_ / "shot.png";
  std::ofstream(image) << "x";
  // The path is checked first, so a missing file gives its own error and does not fall through to
  // an empty result.
  EXPECT_EQ(call("perform_ocr", {{"imagePath", (root_ / "absent.png").string()}}),
            "error: File not found: " + (root_ / "absent.png").string());
  // The simulated system OCR has no page set yet, which counts as a successful reading without
  // text.
  EXPECT_EQ(call("perform_ocr", {{"imagePath", image.string()}}), "");
  EXPECT_EQ(call("perform_ocr_structured", {{"imagePath", image.string()}}),
            (Json{{"full_text", ""}, {"lines", Json::array()}}));
  platform::OcrPage page;
  page.lines.push_back({{{.text = "ok", .rect = platform::OcrRect{1, 2, 3, 4}}}});
  dynamic_cast<platform::SimSystemOcr&>(*platform->system_ocr).set_page(page);
  // Read as raw text so that the coordinates are seen to be written as 1.0 and not 1.
  EXPECT_EQ(wire("perform_ocr_structured", {{"imagePath", image.string()}}),
            R"({"full_text":"ok","lines":[{"text":"ok","x":1.0,"y":2.0,"width":3.0,"height":4.0}]})");
}

TEST_F(WiredCommands, CaptureAndWindowCommandsOnTheSimDesktop) {
  desktop::DesktopSettings quick;
  // The window search below makes five attempts; a wait of 1 ms between them keeps the test short.
  // The settings must be in place before that command runs.
  quick.attempt_wait = std::chrono::milliseconds(1);
  run_->app().manage(std::make_shared<desktop::DesktopSettings>(quick));
  Json shot = call("take_screenshot", Json::object());
  ASSERT_TRUE(shot.is_object()) << shot;
  // The ordered parser keeps the keys as they were written, and that order is what the comparison
  // is about.
  const OrderedJson written = parse_ordered_json(wire("take_screenshot", Json::object())).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "x", "y", "width", "height", "scale_factor"}));
  EXPECT_EQ(fs::path(shot["path"].get<std::string>()).parent_path(),
            data_.path() / "com.korv.orbitane" / "Orbitane_Data" / "screenshots");
  EXPECT_EQ(shot["width"], 1920);
  EXPECT_EQ(shot["scale_factor"], 1.0);
  // The region reaches from -5 to 5 horizontally. The part left of the screen is cut off, leaving
  // x = 0 and a width of 5.
  Json region = call("take_region_screenshot", {{"x", -5}, {"y", 0}, {"width", 10}, {"height", 10}, {"flowId", "f1"}});
  ASSERT_TRUE(region.is_object()) << region;
  EXPECT_EQ(region["x"], 0);
  EXPECT_EQ(region["width"], 5);
  EXPECT_TRUE(fs::exists(region["path"].get<std::string>()));
  // A negative width is refused while the arguments are read, whereas a negative x, as above, is
  // valid and gets clipped.
  EXPECT_TRUE(call("take_region_screenshot", {{"x", 0}, {"y", 0}, {"width", -1}, {"height", 10}})
                  .get<std::string>()
                  .starts_with("error: invalid args `width`"));
  EXPECT_EQ(call("take_screenshot", {{"flowId", ".."}}), "error: Invalid flow id: \"..\"");
  EXPECT_EQ(call("window_set_state", {{"title", "x"}, {"action", "focus"}}),
            "error: Window not found (Title: Some(\"x\"), Class: None) after 5 attempts");
  // A title consisting only of spaces counts as empty and is refused before any window is searched
  // for.
  EXPECT_EQ(call("cmd_focus_window_by_title", {{"windowTitle", "  "}}), "error: 窗口标题不能为空");
}

// The browser is started through the platform's process service (the sim one here).
TEST_F(WiredCommands, ScrapeWebpageStartsItsBrowserThroughThePlatform) {
  auto s = std::make_shared<desktop::BrowserSettings>();
  // The temporary browser profile is made below `root_`, which is otherwise empty, so anything
  // left behind would show in the last check.
  s->profile_parent = root_.path();
  s->browser = root_ / "no-browser";
  run_->app().manage(s);
  const Json args = {{"url", "http://127.0.0.1:1/"}, {"script", "1"}, {"enableOcrFallback", true}};
  EXPECT_EQ(call("scrape_webpage", args),
            "error: Failed to launch browser: " + (root_ / "no-browser").string() + " is not an executable file");

  auto platform = run_->app().state<platform::Platform>();
  auto& processes = dynamic_cast<platform::SimProcesses&>(*platform->processes);
  processes.set_failure("spawn", "No such file or directory");
  // The application shares this settings object, so the change takes effect without calling
  // `manage` again. The file exists and is executable, so the call gets past the file check and
  // fails at the simulated start instead.
  s->browser = "/bin/true";  // no call is running
  EXPECT_EQ(call("scrape_webpage", args),
            "error: Failed to launch browser: cannot start /bin/true: No such file or directory");
  // The process service records an attempt even when it fails, which shows that the start went
  // through the platform.
  EXPECT_TRUE(processes.calls().back().find("/bin/true") != std::string::npos) << processes.calls().back();
  EXPECT_TRUE(fs::is_empty(root_.path()));  // the profile folder went with the failed start
}

}  // namespace
}  // namespace orbitane::app
