// The desktop plug-ins through the bridge in browser mode: window records, start at login,
// notifications, dialogs and global shortcuts on the platform's services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/desktop_plugins.hpp"
#include "assembled_app.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/sim/file_dialogs.hpp"
#include "platform/sim/global_shortcuts.hpp"
#include "platform/sim/notifications.hpp"
#include "support/bridge_client.hpp"
#include "support/spawn.hpp"

namespace orbitane::app {
namespace {

class DesktopPlugins : public AssembledAppTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (config_.path()).c_str(), 1);
    AssembledAppTest::SetUp();
  }
  platform::Platform& platform() { return *run_->app().state<platform::Platform>(); }
  test::TempDir config_;
};

TEST_F(DesktopPlugins, WindowRecordsInBrowserMode) {
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"Logical", {{"width", 340}, {"height", 549}}}}}}), nullptr);
  EXPECT_EQ(call("plugin:window|inner_size", Json::object()), (Json{{"width", 340}, {"height", 549}}));
  EXPECT_EQ(call("plugin:window|set_position", {{"value", {{"Physical", {{"x", -5}, {"y", 7}}}}}}), nullptr);
  EXPECT_EQ(call("plugin:window|outer_position", Json::object()), (Json{{"x", -5}, {"y", 7}}));
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "tray"}}), false);
  EXPECT_EQ(call("plugin:window|show", {{"label", "tray"}}), nullptr);
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "tray"}}), true);
  EXPECT_EQ(call("plugin:window|set_theme", {{"value", "dark"}}), nullptr);
  EXPECT_EQ(call("plugin:window|theme", Json::object()), "dark");
  EXPECT_EQ(call("plugin:window|primary_monitor", Json::object())["size"], (Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(call("plugin:window|get_all_windows", Json::object()), (Json{"main", "tray"}));
  // Bad values are refused with their reason, never half applied.
  for (const Json& bad : {Json{{"value", {{"Logical", {{"width", 0}, {"height", 5}}}}}},
                          Json{{"value", {{"Sideways", {{"width", 5}, {"height", 5}}}}}}, Json{{"value", 3}}}) {
    EXPECT_TRUE(call("plugin:window|set_size", bad).get<std::string>().starts_with("error: invalid value")) << bad;
  }
  EXPECT_EQ(call("plugin:window|set_theme", {{"value", "pink"}}), "error: invalid theme \"pink\": \"light\", \"dark\" or null");
  EXPECT_EQ(call("plugin:window|hide", {{"label", "nobody"}}), "error: window not found: nobody");
}

TEST_F(DesktopPlugins, CreatedWindowsAreAnnouncedAndCloseWithTheirEvents) {
  auto made = call("plugin:webview|create_webview_window",
                   {{"options", {{"label", "workbench-12345678"}, {"url", "workbench.html?flowId=1"}, {"width", 1280},
                                 {"height", 800}, {"center", true}, {"visible", false}}}});
  EXPECT_EQ(made, (Json{{"label", "workbench-12345678"}}));
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "workbench-12345678"}}), false);
  EXPECT_EQ(call("plugin:window|close", {{"label", "workbench-12345678"}}), nullptr);
  EXPECT_EQ(call("plugin:window|get_all_windows", Json::object()), (Json{"main", "tray"}));
  auto events = run_->backend().emitted();
  EXPECT_NE(std::ranges::find(events, std::pair<std::string, Json>{"orbitane://window-created", {{"label", "workbench-12345678"}}}),
            events.end());
  EXPECT_NE(std::ranges::find(events, std::pair<std::string, Json>{"orbitane://destroyed", {{"label", "workbench-12345678"}}}),
            events.end());
  for (const char* label : {"", "a b", "x\"y", "../up"}) {
    EXPECT_TRUE(call("plugin:webview|create_webview_window", {{"options", {{"label", label}}}})
                    .get<std::string>()
                    .starts_with("error: invalid window label"))
        << label;
  }
}

TEST_F(DesktopPlugins, AutostartWritesAValidEntryAndRemovesIt) {
  platform().desktop_entries = platform::make_linux_desktop_entries();
  EXPECT_EQ(call("plugin:autostart|is_enabled", Json::object()), false);
  EXPECT_EQ(call("plugin:autostart|enable", Json::object()), nullptr);
  EXPECT_EQ(call("plugin:autostart|is_enabled", Json::object()), true);
  const auto entry = config_.path() / "autostart" / "com.korv.orbitane.desktop";
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  auto check = test::spawn("desktop-file-validate", {entry.string()}, {.pipe_stdout = true});
  ASSERT_TRUE(check) << check.error();
  auto code = (*check)->wait();
  EXPECT_TRUE(code && *code == 0);
  std::ifstream f(entry);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("Name=Orbitane\n"), std::string::npos);
  EXPECT_EQ(call("plugin:autostart|disable", Json::object()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled", Json::object()), false);
  EXPECT_EQ(call("plugin:autostart|disable", Json::object()), nullptr);  // twice is fine
}

TEST_F(DesktopPlugins, NotificationsGoToTheDesktopWithPermissionAlwaysGranted) {
  EXPECT_EQ(call("plugin:notification|is_permission_granted", Json::object()), true);
  EXPECT_EQ(call("plugin:notification|request_permission", Json::object()), "granted");
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "Orbitane 执行计划"}, {"body", "每日计划已触发"}}}}),
            nullptr);
  auto& sim = dynamic_cast<platform::SimNotifications&>(*platform().notifications);
  ASSERT_EQ(sim.shown().size(), 1u);
  EXPECT_EQ(sim.shown()[0].title, "Orbitane 执行计划");
  EXPECT_EQ(sim.shown()[0].body, "每日计划已触发");
  sim.fail_with("no notification service");
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "x"}}}}), "error: no notification service");
}

TEST_F(DesktopPlugins, DialogsAnswerThePathChosenOrNullWhenCancelled) {
  auto& sim = dynamic_cast<platform::SimFileDialogs&>(*platform().file_dialogs);
  sim.answer_paths({"/tmp/a.txt"});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "选择文件"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}),
            "/tmp/a.txt");
  sim.answer_paths({"/tmp/a", "/tmp/b"});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), (Json{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(call("plugin:dialog|open", Json::object()), nullptr);
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "out.md"}}}}), nullptr);
  auto asked = sim.asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].title, "选择文件");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].extensions, (std::vector<std::string>{"txt"}));
  EXPECT_EQ(asked[3].default_path, "out.md");
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "完成"}, {"kind", "info"}}), nullptr);
}

TEST_F(DesktopPlugins, ShortcutsReportPressesOnTheirChannel) {
  auto& sim = dynamic_cast<platform::SimGlobalShortcuts&>(*platform().global_shortcuts);
  test::EventStream events(run_->backend().port(), run_->window_token("main"));
  const auto stream = events.stream_id();
  ASSERT_FALSE(stream.empty());
  const std::string channel = "__CHANNEL__:" + stream + ":1";
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Space", "Alt+X"}}, {"handler", channel}}), nullptr);
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+space"}}), true);
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Alt+X"}}, {"handler", channel}}),
            "error: Alt+X is already registered");
  sim.take("Alt+D");
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Alt+D"}}, {"handler", channel}}),
            "error: Alt+D is taken by another program");
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Nothing"}}, {"handler", channel}}),
            "error: invalid shortcut \"Ctrl+Nothing\"");
  ASSERT_TRUE(sim.press("Ctrl+Space"));
  EXPECT_TRUE(events.wait_for("\"shortcut\":\"Ctrl+Space\",\"state\":\"Pressed\""));
  EXPECT_TRUE(events.wait_for("\"state\":\"Released\""));
  EXPECT_EQ(call("plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Space"}}}), nullptr);
  EXPECT_FALSE(sim.press("Ctrl+Space"));
  EXPECT_EQ(call("plugin:global-shortcut|unregister_all", Json::object()), nullptr);
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "Alt+X"}}), false);
}

}  // namespace
}  // namespace orbitane::app
