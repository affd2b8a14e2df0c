// The built-in commands through the bridge of the assembled application.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/run.hpp"
#include "quiet_options.hpp"
#include "platform/sim/window_attributes.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::app {
namespace fs = std::filesystem;
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Builtins : public ::testing::Test {
 protected:
  // On this desktop's own services, setup registers the link scheme and the package type in the
  // user's configuration folder: this test's own, never the caller's. Set before the test makes
  // its platform, whose registry takes its folder when made.
  void SetUp() override { env_.set("XDG_CONFIG_HOME", (tmp_ / "config").string()); }
  void start(std::shared_ptr<platform::Platform> platform, std::optional<fs::path> theme_dir = std::nullopt) {
    RunOptions o = quiet_options(tmp_ / "data");
    o.platform = std::move(platform);
    if (theme_dir) o.builtins.theme_dir = *theme_dir;
    auto a = assemble(o);
    ASSERT_TRUE(a) << a.error();
    // Setup registers the link scheme and the file type in the background; its last step always
    // writes a "[FileAssoc]" line. The cases' capture starts after it, so none of those lines
    // lands in it.
    auto setup_lines = std::make_unique<test::LogCapture>();
    run_ = std::make_unique<test::RunningApp>(std::move(*a));
    ASSERT_TRUE(setup_lines->wait_for("[FileAssoc]"));
    setup_lines.reset();
    log_ = std::make_unique<test::LogCapture>();
  }
  // Status and body of POST /ipc/<command>.
  std::pair<int, std::string> call(const std::string& command, const Json& args) {
    auto r = run_->call(command, to_compact(args));
    if (!r) return {-1, ""};
    return {r->status, r->body};
  }
  std::string answer_text(const std::string& body) { return parse_json(body).value().get<std::string>(); }

  test::TempDir tmp_;
  test::ScopedEnv env_;  // outlives the application, whose threads may read it
  std::unique_ptr<test::RunningApp> run_;
  std::unique_ptr<test::LogCapture> log_;
};

TEST_F(Builtins, ThemeFolderMissingUnderTheDefaultRelativePath) {
  start(platform::sim_platform());
  // Tests run in the build folder, whose parent holds no such tree.
  auto [status, body] = call("save_theme_to_file", {{"filename", "a.json"}, {"content", "{}"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "Directory not found: ../apps/desktop/src/modules/Artifacts/renderers/ppt-themes/definitions");
}

TEST_F(Builtins, ThemeFileIsReplacedWholeAndOnlyPlainNamesAreWritten) {
  fs::path dir = tmp_ / "themes";
  fs::create_directories(dir);
  start(platform::sim_platform(), dir);

  for (const char* content : {"{\"colour\":\"#112233\",\"long\":\"xxxxxxxxxxxxxxxx\"}", "{\"colour\":\"蓝\"}"}) {
    auto [status, body] = call("save_theme_to_file", {{"filename", "ocean.json"}, {"content", content}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer_text(body), "Theme saved to " + (dir / "ocean.json").string());
    EXPECT_EQ(read_file(dir / "ocean.json"), content);
  }

  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../escape.json", "sub/x.json", "sub\\x.json",
                                                         "C:x.json", "/abs.json"}) {
    auto [status, body] = call("save_theme_to_file", {{"filename", bad}, {"content", "x"}});
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(body, "Invalid file name: " + bad) << bad;
  }
  // A NUL never reaches the body: the decoding refuses it.
  auto [nul_status, nul_body] = call("save_theme_to_file", {{"filename", std::string("a\0b", 3)}, {"content", "x"}});
  EXPECT_EQ(nul_status, 400);
  EXPECT_TRUE(nul_body.starts_with("invalid args `filename` for command `save_theme_to_file`")) << nul_body;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ocean.json"});
  EXPECT_FALSE(fs::exists(tmp_ / "escape.json"));
}

TEST_F(Builtins, ThemeWriteFailuresCarryTheSystemText) {
  fs::path file_not_dir = tmp_ / "plain";
  std::ofstream(file_not_dir) << "x";
  fs::path dir = tmp_ / "themes";
  fs::create_directories(dir);
  fs::create_symlink(tmp_ / "outside.json", dir / "link.json");

  start(platform::sim_platform(), file_not_dir);
  auto [status, body] = call("save_theme_to_file", {{"filename", "a.json"}, {"content", "x"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "Failed to write file: Not a directory");
  run_.reset();

  start(platform::sim_platform(), dir);
  auto [s2, b2] = call("save_theme_to_file", {{"filename", "link.json"}, {"content", "x"}});
  EXPECT_EQ(s2, 400);
  EXPECT_TRUE(b2.starts_with("Failed to write file: ")) << b2;
  EXPECT_FALSE(fs::exists(tmp_ / "outside.json"));
}

TEST_F(Builtins, AeroShakeSetsAttribute38OnTheWindowsHandle) {
  auto sim = platform::sim_platform();
  auto* attrs = static_cast<platform::SimWindowAttributes*>(sim->window_attributes.get());
  start(sim);
  auto main_handle = run_->app().window("main")->native_handle();
  ASSERT_TRUE(main_handle);

  testing::internal::CaptureStdout();
  auto [status, body] = call("cmd_disable_aero_shake", {{"label", "main"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "null");
  auto calls = attrs->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, *main_handle);
  EXPECT_EQ(calls[0].attribute, 38u);
  EXPECT_EQ(calls[0].value, 1u);

  attrs->set_failure("refused");
  std::tie(status, body) = call("cmd_disable_aero_shake", {{"label", "main"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "null");
  // Plain standard-output lines, not records of the levelled log.
  std::string out = testing::internal::GetCapturedStdout();
  auto ok = out.find("[DWM] ✅ 已为窗口 'main' 禁用 Aero Shake\n");
  auto refused = out.find("[DWM] ⚠️ 窗口 'main' 禁用 Aero Shake 失败（可能系统版本过低）: refused\n");
  EXPECT_NE(ok, std::string::npos) << out;
  EXPECT_NE(refused, std::string::npos) << out;
  EXPECT_LT(ok, refused);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(Builtins, AeroShakeOnThisDesktopOnlyLogsTheFailure) {
  start(platform::linux_platform());
  testing::internal::CaptureStdout();
  auto [status, body] = call("cmd_disable_aero_shake", {{"label", "tray"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "null");
  std::string out = testing::internal::GetCapturedStdout();
  // The line carries the cause after the hint.
  const std::string line = "[DWM] ⚠️ 窗口 'tray' 禁用 Aero Shake 失败（可能系统版本过低）: ";
  const auto at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out[at + line.size()], '\n') << out;
}

TEST_F(Builtins, AeroShakeRefusesAnUnknownLabelAndAMissingHandle) {
  start(platform::sim_platform());
  auto [status, body] = call("cmd_disable_aero_shake", {{"label", "Main"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "未找到窗口: Main");

  auto main = std::dynamic_pointer_cast<shell::HeadlessWindow>(run_->app().window("main"));
  ASSERT_TRUE(main);
  main->inject_failure("native_handle", "no handle yet");
  std::tie(status, body) = call("cmd_disable_aero_shake", {{"label", "main"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, "获取 HWND 失败: no handle yet");
  EXPECT_TRUE(log_->lines().empty());
}

}  // namespace
}  // namespace orbitane::app
