/*
 * Starts the assembled application on the sim platform and checks its setup hook: the log lines,
 * the registered states, and the calls made by the desktop registration that runs in the
 * background. Failures are injected through before_run, after assembly and before the loop starts,
 * so that setup meets them on its first run. set_up() returns after the last registration line, so
 * calls and lines read behind it are complete. The tests at the end call the file type and OCR
 * lookup functions directly, with no application around them.
 */
#include <algorithm>
#include <atomic>
#include <future>
#include <fstream>

#include <gtest/gtest.h>

#include "app/file_association.hpp"
#include "app/setup.hpp"
#include "desktop/process_manager.hpp"
#include "desktop/system_stats.hpp"
#include "engines/managed_engine_state.hpp"
#include "engines/model_providers_state.hpp"
#include "engines/official_model_cache.hpp"
#include "kb/state.hpp"
#include "platform/sim/system_info.hpp"
#include "sessions/user_state.hpp"
#include "setup_app.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

// The icon value used when no icon file is found: the quoted program path, then icon index 0.
const std::string kProgramIcon = "\"/opt/orbitane/orbitane\",0";
const std::string kBegin = "I [Startup] 开始初始化应用...";
const std::string kEnd = "I [Startup] 初始化完成，等待主窗口前端加载...";

// A plain substring search, so it serves for whole messages and registry paths as well as for
// tags.
bool has_tag(const std::vector<std::string>& lines, std::string_view tag) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(tag) != std::string::npos; });
}

// The level is the first character of a line, as in "W [DeepLink] ...".
std::vector<std::string> with_level(const std::vector<std::string>& lines, char level) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [&](const std::string& l) { return l[0] == level; });
  return out;
}

TEST(Setup, RunsItsStepsInOrderAndRegistersEveryStateWithItsInitialValue) {
  test::SetupApp s;
  ASSERT_TRUE(s.set_up());
  auto& app = s.app();
  // Nothing is installed in the fresh data folder, so the lookup falls back to this direct path
  // even though the file is missing.
  const fs::path helper = app.app_data_dir() / "Orbitane_Data" / "extensions" / "rapid-ocr-json" / "current" /
                          "RapidOCR-json.exe";
  // The desktop registration runs beside the hook's own steps, in its own order.
  std::vector<std::string> own, registration;
  // Lines of the two threads can interleave differently on each run. Splitting them by tag leaves
  // two lists whose inner order is fixed, and each can be compared whole.
  for (const auto& l : s.lines()) (has_tag({l}, "[DeepLink]") || has_tag({l}, "[FileAssoc]") ? registration : own).push_back(l);
  EXPECT_EQ(own, (std::vector<std::string>{
                     kBegin,
                     "I [Startup] Initializing OCR Process Manager at: " + helper.string(),
                     "I [Startup] 核心共享状态初始化完成",
                     kEnd,
                 }));
  EXPECT_EQ(registration, (std::vector<std::string>{
                              "I [DeepLink] orbitane:// 协议已注册到系统",
                              "I [FileAssoc] .kite 文件类型关联已注册 (图标: " + kProgramIcon + ")",
                          }));
  // Only `main` and `tray` exist: the dark title bar has nothing to do.
  EXPECT_TRUE(s.window_attributes().calls().empty());
  EXPECT_EQ(s.deep_links().calls(), std::vector<std::string>{"register_scheme orbitane /opt/orbitane/orbitane"});

  ASSERT_TRUE(app.tray());
  EXPECT_EQ(app.tray()->config().tooltip, "Orbitane");
  EXPECT_EQ(app.tray()->config().icon, app.config().default_icon);

  // The process manager is created with the helper's path but starts nothing: setup must not
  // launch the OCR process.
  auto pm = app.state<desktop::ProcessManager>();
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->plugin_path(), helper);
  EXPECT_FALSE(pm->running());
  EXPECT_EQ(pm->pending(), 0u);
  auto engine = app.state<engines::ManagedEngineState>();
  ASSERT_TRUE(engine);
  EXPECT_EQ(**engine->server_port.lock(), 8081);
  EXPECT_EQ(**engine->current_model.lock(), std::nullopt);
  auto stats = app.state<desktop::SystemStatsState>();
  ASSERT_TRUE(stats);
  // The first sample (the counters, not the process table) is taken through the platform's
  // service at once.
  EXPECT_EQ((*stats->sampler.lock())->source, app.state<platform::Platform>()->system_info);
  // The whole call list is compared, so an additional read of the process table during setup would
  // fail here.
  EXPECT_EQ(dynamic_cast<platform::SimSystemInfo&>(*app.state<platform::Platform>()->system_info).calls(),
            std::vector<std::string>{"sample_counters"});
  auto providers = app.state<engines::ModelProvidersState>();
  ASSERT_TRUE(providers);
  EXPECT_EQ(**providers->active_provider_id.lock(), "");
  EXPECT_EQ(**providers->providers.lock(), Json::object());
  auto cache = app.state<engines::OfficialModelCache>();
  ASSERT_TRUE(cache);
  EXPECT_EQ(**cache->models.lock(), std::nullopt);
  auto kb_state = app.state<kb::KnowledgeBaseState>();
  ASSERT_TRUE(kb_state);
  // The manager object exists from the start, while its model is left unloaded.
  ASSERT_TRUE(kb_state->embedding_manager);
  EXPECT_FALSE(kb_state->embedding_manager->is_model_loaded());
  auto user = app.state<sessions::UserInfoState>();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->get(), std::nullopt);
  // Nothing asked for a hidden main window.
  EXPECT_TRUE(s.window("main")->calls().empty());
}

TEST(Setup, WritesTheFileTypeKeysInOrderAndClosesEach) {
  test::SetupApp s;
  ASSERT_TRUE(s.set_up());
  const std::string c = "Software\\Classes";
  // The list fixes the nesting as well as the order: a sub-key is closed before its parent, and
  // the classes key, opened first, is closed last. The extension key holds the name of the type
  // key, which in turn carries the label, the icon and the open command.
  EXPECT_EQ(s.registry().calls(), (std::vector<std::string>{
                                      "open " + c,
                                      "create " + c + "\\.kite",
                                      "set " + c + "\\.kite = Orbitane.KiteApp.v3",
                                      "close " + c + "\\.kite",
                                      "create " + c + "\\Orbitane.KiteApp.v3",
                                      "set " + c + "\\Orbitane.KiteApp.v3 = Orbitane 独立应用",
                                      "create " + c + "\\Orbitane.KiteApp.v3\\DefaultIcon",
                                      "set " + c + "\\Orbitane.KiteApp.v3\\DefaultIcon = " + kProgramIcon,
                                      "close " + c + "\\Orbitane.KiteApp.v3\\DefaultIcon",
                                      "create " + c + "\\Orbitane.KiteApp.v3\\shell\\open\\command",
                                      "set " + c + "\\Orbitane.KiteApp.v3\\shell\\open\\command = \"/opt/orbitane/orbitane\" \"%1\"",
                                      "close " + c + "\\Orbitane.KiteApp.v3\\shell\\open\\command",
                                      "close " + c + "\\Orbitane.KiteApp.v3",
                                      "create " + c + "\\OrbitaneApplet",
                                      "create " + c + "\\OrbitaneApplet\\DefaultIcon",
                                      "set " + c + "\\OrbitaneApplet\\DefaultIcon = " + kProgramIcon,
                                      "close " + c + "\\OrbitaneApplet\\DefaultIcon",
                                      "close " + c + "\\OrbitaneApplet",
                                      "close " + c,
                                  }));
  // OrbitaneApplet is created only to hold its DefaultIcon sub-key; its own default value stays
  // unset.
  EXPECT_EQ(s.registry().default_value(c + "\\OrbitaneApplet").value(), std::nullopt);
  EXPECT_EQ(s.desktop_entries().calls(),
            std::vector<std::string>{"install_file_type .kite application/x-orbitane-kite /opt/orbitane/orbitane"});
  // A single notification covers all the keys written above.
  EXPECT_EQ(s.notifier().calls(), std::vector<std::string>{"associations_changed"});
}

TEST(Setup, UnopenableClassesKeyWarnsOnceAndSkipsTheRestOfTheStep) {
  // Without the classes key there is nothing to write below, so the step ends early: no further
  // registry call, no desktop entry, no notification.
  test::SetupApp s({.before_run = [](test::SetupApp& a) { a.registry().set_failure("open", "access denied"); }});
  ASSERT_TRUE(s.set_up());
  auto lines = s.lines();
  EXPECT_EQ(with_level(lines, 'W'), std::vector<std::string>{"W [FileAssoc] 无法打开注册表 HKCU\\Software\\Classes（非致命）"});
  // The count of one rules out a success line after the warning. That warning also carries the tag
  // set_up() waits for, which is why the wait still ends.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[FileAssoc]") != std::string::npos; }), 1);
  EXPECT_TRUE(s.notifier().calls().empty());
  EXPECT_TRUE(s.desktop_entries().calls().empty());
  EXPECT_EQ(s.registry().calls(), std::vector<std::string>{"open Software\\Classes"});
  EXPECT_TRUE(has_tag(lines, kEnd));
}

TEST(Setup, KeysThatCannotBeWrittenAreSkippedWithTheirSubKeys) {
  // Three separate failures in one run: a type key that cannot be created, a value that cannot be
  // set, and a desktop entry that cannot be installed. None of them stops the step or produces a
  // warning.
  test::SetupApp s({.before_run = [](test::SetupApp& a) {
    a.registry().set_failure("create", "denied", "Software\\Classes\\Orbitane.KiteApp.v3");
    a.registry().set_failure("set", "denied", "Software\\Classes\\.kite");
    a.desktop_entries().set_failure("install_file_type", "read-only folder");
  }});
  ASSERT_TRUE(s.set_up());
  auto calls = s.registry().calls();
  // The trailing backslash limits the search to sub-keys, since the failed create of the key
  // itself may be among the calls.
  EXPECT_FALSE(has_tag(calls, "Orbitane.KiteApp.v3\\"));  // neither DefaultIcon nor the command
  EXPECT_EQ(s.registry().default_value("Software\\Classes\\.kite").value(), std::nullopt);
  EXPECT_EQ(s.registry().default_value("Software\\Classes\\OrbitaneApplet\\DefaultIcon").value(), kProgramIcon);
  // Each key that was opened has been closed, also on the paths where a write failed.
  EXPECT_EQ(s.registry().open_count(), 0u);
  EXPECT_EQ(s.notifier().calls().size(), 1u);
  EXPECT_TRUE(has_tag(s.lines(), "I [FileAssoc] .kite 文件类型关联已注册"));
  EXPECT_TRUE(with_level(s.lines(), 'W').empty());
}

TEST(Setup, UnknownProgramPathIsWrittenEmpty) {
  // The path lookup fails before setup asks for it. The values are still written, with nothing
  // between the quotes that would hold the path.
  test::SetupApp s({.before_run = [](test::SetupApp& a) {
    dynamic_cast<platform::SimProgramInfo&>(*a.app().state<platform::Platform>()->program)
        .set_failure("executable_path", "gone");
  }});
  ASSERT_TRUE(s.set_up());
  EXPECT_EQ(s.registry().default_value("Software\\Classes\\Orbitane.KiteApp.v3\\shell\\open\\command").value(),
            "\"\" \"%1\"");
  EXPECT_EQ(s.registry().default_value("Software\\Classes\\Orbitane.KiteApp.v3\\DefaultIcon").value(), "\"\",0");
}

TEST(Setup, FailedDeepLinkRegistrationWarnsAndEveryLaterStepRuns) {
  // Link registration comes first in the background sequence; its failure must not keep the file
  // type step or the hook's own steps from running.
  test::SetupApp s({.before_run = [](test::SetupApp& a) { a.deep_links().set_failure("register_scheme", "no handler store"); }});
  ASSERT_TRUE(s.set_up());
  auto lines = s.lines();
  EXPECT_EQ(with_level(lines, 'W'), std::vector<std::string>{"W [DeepLink] 协议注册失败（非致命）: no handler store"});
  EXPECT_FALSE(has_tag(lines, "协议已注册到系统"));
  EXPECT_TRUE(has_tag(lines, "I [FileAssoc]"));
  EXPECT_TRUE(s.app().state<engines::OfficialModelCache>());
  EXPECT_TRUE(has_tag(lines, kEnd));
}

// Deep links whose registration waits until released (at most 10 s).
struct HeldDeepLinks final : platform::DeepLinks {
  // A promise can be set once, so a second register_scheme call on the same object would throw.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay declared after release, because members are initialized in declaration order and
  // this one takes its future from it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> timed_out{false};
  Status register_scheme(const platform::DeepLinkHandler&) override {
    entered.set_value();
    // The limit breaks a deadlock: if registration ran on the loop thread, the test would wait for
    // the loop and never reach the release. The flag then records that the wait ran out.
    if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) timed_out = true;
    return {};
  }
};

TEST(Setup, TheLoopIsFreeWhileTheDesktopRegistrationRuns) {
  auto held = std::make_shared<HeldDeepLinks>();
  // The service is exchanged before the loop starts, so setup picks up the held one. The test's
  // own shared pointer lets it steer the object afterwards.
  test::SetupApp s({.before_run = [&](test::SetupApp& a) { a.app().state<platform::Platform>()->deep_links = held; }});
  // From here on the registration is known to be inside the held call, not merely about to start.
  held->entered.get_future().wait();
  bool still_held = false;
  // If the loop were blocked, this would run only after the time-out, and still_held would stay
  // false.
  s.on_loop([&] { still_held = !held->timed_out; });
  EXPECT_TRUE(still_held);
  // The file type step follows the link step in the same sequence, so it cannot have logged while
  // the link step is held.
  EXPECT_FALSE(has_tag(s.lines(), "[FileAssoc]"));
  // The release has to come before set_up(), which waits for the file type line.
  held->release.set_value();
  ASSERT_TRUE(s.set_up());
  EXPECT_TRUE(has_tag(s.lines(), "I [DeepLink] orbitane:// 协议已注册到系统"));
  EXPECT_TRUE(has_tag(s.lines(), "I [FileAssoc] .kite 文件类型关联已注册"));
}

TEST(Setup, ATrayThatCannotBeBuiltIsFatalAndNoStateIsMade) {
  // The tray is built before the shared states, so its failure leaves none of them registered, and
  // the loop ends with exit code 1. set_up() returns false at once here, without waiting for a
  // registration line.
  test::SetupApp s({.before_run = [](test::SetupApp& a) { a.backend().fail_tray("no tray area"); }});
  EXPECT_FALSE(s.set_up());
  EXPECT_EQ(s.join(), 1);
  EXPECT_FALSE(s.app().state<desktop::ProcessManager>());
  EXPECT_FALSE(s.app().state<engines::ModelProvidersState>());
  EXPECT_FALSE(s.app().state<kb::KnowledgeBaseState>());
  EXPECT_FALSE(s.app().state<sessions::UserInfoState>());
  EXPECT_FALSE(has_tag(s.lines(), "核心共享状态"));
}

TEST(Setup, DarkTitleBarForAWorkbenchWindowWhateverTheAttributeCallSays) {
  test::SetupApp s;
  ASSERT_TRUE(s.set_up());
  auto platform = s.app().state<platform::Platform>();
  s.on_loop([&] {
    // The window is created after setup, whose own title bar step found no workbench window, so
    // the function is called by hand. Window work is done on the loop thread.
    ASSERT_TRUE(s.app().create_window({.label = "workbench", .url = "index.html"}));
    // The result of the attribute call is ignored: the call is recorded and the success line is
    // written despite this failure.
    s.window_attributes().set_failure("not supported");
    apply_dark_title_bar(s.app(), *platform);
  });
  auto handle = s.window("workbench")->native_handle();
  // Must be an ASSERT, because the lines below index the first call.
  ASSERT_EQ(s.window_attributes().calls().size(), 1u);
  EXPECT_EQ(s.window_attributes().calls()[0].handle, *handle);
  EXPECT_EQ(s.window_attributes().calls()[0].attribute, 20u);
  EXPECT_EQ(s.window_attributes().calls()[0].value, 1u);
  EXPECT_EQ(s.lines().back(), "I [DWM] 已配置 workbench 窗口暗黑模式");
  // Without a native handle nothing is set and nothing is logged.
  s.window("workbench")->inject_failure("native_handle", "no handle");
  // The count is taken just before the second run, so an unchanged count means that run logged
  // nothing.
  auto before = s.lines().size();
  s.on_loop([&] { apply_dark_title_bar(s.app(), *platform); });
  EXPECT_EQ(s.window_attributes().calls().size(), 1u);
  EXPECT_EQ(s.lines().size(), before);
}

TEST(FileType, TheExtendedLengthPrefixGoesFromTheIconPathOnly) {
  auto platform = platform::sim_platform();
  shell::AppConfig config;
  config.identifier = "com.korv.orbitane";
  write_kite_file_type(*platform, config, "\\\\?\\C:\\Orbitane\\orbitane.exe", "\\\\?\\C:\\Orbitane\\res\\kite-file.ico");
  auto& reg = *platform->registry;
  const std::string icon = "\"C:\\Orbitane\\res\\kite-file.ico\",0";
  EXPECT_EQ(reg.default_value("Software\\Classes\\Orbitane.KiteApp.v3\\DefaultIcon").value(), icon);
  EXPECT_EQ(reg.default_value("Software\\Classes\\OrbitaneApplet\\DefaultIcon").value(), icon);
  EXPECT_EQ(reg.default_value("Software\\Classes\\Orbitane.KiteApp.v3\\shell\\open\\command").value(),
            "\"\\\\?\\C:\\Orbitane\\orbitane.exe\" \"%1\"");
  // The prefix alone leaves an empty string, an incomplete prefix is left as it is, and the same
  // characters further inside a path are not touched.
  EXPECT_EQ(strip_extended_prefix("\\\\?\\"), "");
  EXPECT_EQ(strip_extended_prefix("\\\\?"), "\\\\?");
  EXPECT_EQ(strip_extended_prefix("C:\\\\?\\x"), "C:\\\\?\\x");
}

TEST(FileType, IconResourceOnlyWhenTheFileExists) {
  test::TempDir t;
  EXPECT_EQ(kite_icon_resource(t.path()), std::nullopt);
  EXPECT_EQ(kite_icon_resource(""), std::nullopt);
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // next check.
  std::ofstream(t / "kite-file.ico") << "ico";
  EXPECT_EQ(kite_icon_resource(t.path()), (t / "kite-file.ico").string());
}

TEST(OcrHelper, LookupOrder) {
  test::TempDir t;
  const fs::path current = t / "Orbitane_Data" / "extensions" / "rapid-ocr-json" / "current";
  const fs::path direct = current / "RapidOCR-json.exe";
  EXPECT_EQ(locate_ocr_helper(t.path()), direct);  // nothing there at all

  // A version folder without the program and, below, a plain file are decoys that the search has
  // to pass over.
  fs::create_directories(current / "empty");
  for (const char* v : {"v1", "v2"}) {
    fs::create_directories(current / v);
    std::ofstream(current / v / "RapidOCR-json.exe") << "x";
  }
  std::ofstream(current / "notes.txt") << "x";
  // The order of directory_iterator is unspecified, so the test finds the expected folder by the
  // same walk and does not assume that v1 comes first.
  fs::path first_listed;
  for (const auto& e : fs::directory_iterator(current)) {
    if (e.is_directory() && fs::exists(e.path() / "RapidOCR-json.exe")) {
      first_listed = e.path() / "RapidOCR-json.exe";
      break;
    }
  }
  EXPECT_EQ(locate_ocr_helper(t.path()), first_listed);

  std::ofstream(direct) << "x";
  // A helper directly in current wins over those in version folders.
  EXPECT_EQ(locate_ocr_helper(t.path()), direct);

  fs::remove_all(current / "v1");
  fs::remove_all(current / "v2");
  fs::remove(direct);
  // The empty folder and the text file are still there, so this is the fallback with leftovers
  // present, not just with a missing folder.
  EXPECT_EQ(locate_ocr_helper(t.path()), direct);  // missing, used all the same

  // The helper that ships beside the program stands in for a missing installed one, never for one
  // that is installed.
  const fs::path program = t / "bin" / "orbitane";
  fs::create_directories(program.parent_path());
  // An empty path means that no helper lies beside the program.
  EXPECT_EQ(shipped_ocr_helper(program), fs::path());
  std::ofstream(t / "bin" / "orbitane-ocr-helper") << "x";
  const fs::path shipped = shipped_ocr_helper(program);
  EXPECT_EQ(shipped, t / "bin" / "orbitane-ocr-helper");
  // The direct helper was deleted above, so the shipped one is used; once it is written again, it
  // takes precedence.
  EXPECT_EQ(locate_ocr_helper(t.path(), shipped), shipped);
  std::ofstream(direct) << "x";
  EXPECT_EQ(locate_ocr_helper(t.path(), shipped), direct);
}

}  // namespace
}  // namespace orbitane::app
