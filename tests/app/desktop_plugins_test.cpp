// The desktop plug-ins through the bridge in browser mode: window records, start at login,
// notifications, dialogs and global shortcuts on the platform's services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/desktop_plugins.hpp"
#include "app/plugins/resources.hpp"
#include "desktop/png.hpp"
#include "shell/headless/headless_window.hpp"
#include "assembled_app.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/sim/file_dialogs.hpp"
#include "platform/sim/global_shortcuts.hpp"
#include "platform/sim/notifications.hpp"
#include "support/bridge_client.hpp"
#include "support/spawn.hpp"

namespace orbitane::app {
namespace {

// Adds a private configuration directory to the assembled application, so that start at login
// writes its entry there and not into the home of whoever runs the tests.
class DesktopPlugins : public AssembledAppTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (config_.path()).c_str(), 1);
    // Comes after the variable is set, so that code reading XDG_CONFIG_HOME during the
    // application's start already finds the temporary directory.
    AssembledAppTest::SetUp();
  }
  // The application's own platform object, not a copy: tests replace its services or cast them to
  // their simulated types, and the plug-ins then work on the same ones.
  platform::Platform& platform() { return *run_->app().state<platform::Platform>(); }
  test::TempDir config_;
};

TEST_F(DesktopPlugins, WindowRecordsInBrowserMode) {
  // A call that succeeds without a value answers null, while a refused one answers a string that
  // starts with "error: ". The checks in this file tell the two apart by that.
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"Logical", {{"width", 340}, {"height", 549}}}}}}), nullptr);
  EXPECT_EQ(call("plugin:window|inner_size", Json::object()), (Json{{"width", 340}, {"height", 549}}));
  // Negative coordinates are kept as given and not clamped to the screen.
  EXPECT_EQ(call("plugin:window|set_position", {{"value", {{"Physical", {{"x", -5}, {"y", 7}}}}}}), nullptr);
  EXPECT_EQ(call("plugin:window|outer_position", Json::object()), (Json{{"x", -5}, {"y", 7}}));
  // The tray begins hidden, so the show that follows has a visible effect to check.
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
    // Covers a zero width, an unknown unit and a plain number. Reading the answer as a string
    // throws if the call answers null, so a bad value that was accepted fails the test too.
    EXPECT_TRUE(call("plugin:window|set_size", bad).get<std::string>().starts_with("error: invalid value")) << bad;
  }
  EXPECT_EQ(call("plugin:window|set_theme", {{"value", "pink"}}), "error: invalid theme \"pink\": \"light\", \"dark\" or null");
  // An unknown label is an error even for hide, which could have passed silently as nothing to do.
  EXPECT_EQ(call("plugin:window|hide", {{"label", "nobody"}}), "error: window not found: nobody");
}

// The window states, limits and placement a page asks for, on a record of browser mode.
TEST_F(DesktopPlugins, WindowStatesLimitsAndPlacement) {
  const Json main = {{"label", "main"}};
  for (const char* key : {"is_maximized", "is_fullscreen"}) EXPECT_EQ(call(std::string("plugin:window|") + key, main), false) << key;
  EXPECT_EQ(call("plugin:window|maximize", main), nullptr);
  EXPECT_EQ(call("plugin:window|is_maximized", main), true);
  // The window is maximized at this point, so toggling must bring it back to normal, as the next
  // line reads.
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize", main), nullptr);
  EXPECT_EQ(call("plugin:window|is_maximized", main), false);
  // Sent without a label and read back with the label main: a call that names no window acts on
  // main here.
  EXPECT_EQ(call("plugin:window|set_fullscreen", {{"value", true}}), nullptr);
  EXPECT_EQ(call("plugin:window|is_fullscreen", main), true);
  // Only the type of the answer is checked for these, so their defaults may change; is_enabled
  // alone is held to a value below.
  for (const char* key : {"is_closable", "is_decorated", "is_maximizable", "is_minimizable", "is_enabled", "is_resizable"}) {
    EXPECT_TRUE(call(std::string("plugin:window|") + key, main).is_boolean()) << key;
  }
  EXPECT_EQ(call("plugin:window|is_enabled", main), true);
  // A minimum larger than the window grows it; none lifts it.
  EXPECT_EQ(call("plugin:window|set_size", {{"value", {{"Logical", {{"width", 340}, {"height", 549}}}}}}), nullptr);
  // Both sides are below the new minimum, 340 under 400 and 549 under 600, so the window becomes
  // exactly 400 by 600.
  EXPECT_EQ(call("plugin:window|set_min_size", {{"value", {{"Logical", {{"width", 400}, {"height", 600}}}}}}), nullptr);
  EXPECT_EQ(call("plugin:window|inner_size", main), (Json{{"width", 400}, {"height", 600}}));
  // The page fills its window: it has the same size and starts at 0, 0.
  EXPECT_EQ(call("plugin:webview|webview_size", main), (Json{{"width", 400}, {"height", 600}}));
  EXPECT_EQ(call("plugin:webview|webview_position", main), (Json{{"x", 0}, {"y", 0}}));
  // Null means no minimum. The window keeps its 400 by 600, which the centring below counts on.
  EXPECT_EQ(call("plugin:window|set_min_size", {{"value", nullptr}}), nullptr);
  // The minimum is read from the window record itself. The cast gives null if main is not a
  // browser mode window, hence the assertion before its use.
  auto* record = dynamic_cast<shell::HeadlessWindow*>(run_->app().window("main").get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->min_size(), std::nullopt);
  EXPECT_EQ(call("plugin:window|center", main), nullptr);
  // The screen is 1920 by 1080 and the window 400 by 600, so x is (1920 - 400) / 2 = 760 and y is
  // (1080 - 600) / 2 = 240.
  EXPECT_EQ(call("plugin:window|outer_position", main), (Json{{"x", 760}, {"y", 240}}));
  // Browser mode draws no frame, so the inner and outer positions are equal.
  EXPECT_EQ(call("plugin:window|inner_position", main), (Json{{"x", 760}, {"y", 240}}));
  // Points may be fractional: 1079.5 still lies on a screen 1080 high, while x = -1 in the next
  // check lies on no screen and gives null.
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 10}, {"y", 1079.5}})["name"], "browser");
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", -1}, {"y", 0}}), nullptr);
  // A window the user may not resize is not resized by a drag either.
  EXPECT_EQ(call("plugin:window|set_resizable", {{"value", true}}), nullptr);
  EXPECT_EQ(call("plugin:window|start_resize_dragging", {{"value", "SouthEast"}}), nullptr);
  EXPECT_EQ(call("plugin:window|set_resizable", {{"value", false}}), nullptr);
  EXPECT_EQ(call("plugin:window|is_resizable", main), false);
  EXPECT_EQ(call("plugin:window|start_resize_dragging", {{"value", "East"}}), "error: the window is not resizable");
  // The window is still not resizable here, yet the answer names the direction: the direction is
  // checked before the window's state.
  EXPECT_EQ(call("plugin:window|start_resize_dragging", {{"value", "Sideways"}}), "error: unknown resize direction \"Sideways\"");
  EXPECT_EQ(call("plugin:window|cursor_position", Json::object()), "error: browser mode has no pointer position");
  EXPECT_EQ(call("plugin:window|activity_name", main), "error: a window has no activity on this desktop");
  EXPECT_EQ(call("plugin:window|maximize", {{"label", "nobody"}}), "error: window not found: nobody");
}

// Images made from pixels, PNG bytes or a PNG file, kept for the page that made them, and one
// given to a window as its icon.
TEST_F(DesktopPlugins, ImagesAndAWindowIcon) {
  // Two pixels of four bytes each, red, green, blue and alpha. The second has alpha 0x80, so a
  // lost or premultiplied alpha would show in the comparisons. The length is passed along so the
  // bytes are taken as data, not as C text.
  const std::string rgba("\x10\x20\x30\xff\x40\x50\x60\x80", 8);
  Json pixels = Json::array();
  // Read as unsigned char, so that 0xff becomes 255 in the JSON and not -1 where char is signed.
  for (unsigned char c : rgba) pixels.push_back(c);
  const Json made = call("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(made.is_number_unsigned()) << made;
  EXPECT_EQ(call("plugin:image|size", {{"rid", made}}), (Json{{"width", 2}, {"height", 1}}));
  // The pixels come back as plain bytes and not as JSON, so they are compared with the source
  // string directly.
  EXPECT_EQ(wire("plugin:image|rgba", {{"rid", made}}), rgba);
  // As a PNG file and as its bytes, the same pixels.
  const auto png = data_.path() / "icon.png";
  {
    platform::RgbaImage img;
    img.width = 2;
    img.height = 1;
    img.pixels.resize(8);
    std::memcpy(img.pixels.data(), rgba.data(), 8);
    // The deleter closes the file at the end of this block. That has to happen before from_path
    // reads it, or bytes still buffered would be missing from the file.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(png.c_str(), "wb"), &std::fclose);
    ASSERT_TRUE(desktop::write_png(f.get(), img, 6));
  }
  const Json from_path = call("plugin:image|from_path", {{"path", png.string()}});
  EXPECT_EQ(wire("plugin:image|rgba", {{"rid", from_path}}), rgba);
  std::ifstream in(png, std::ios::binary);
  Json png_bytes = Json::array();
  // The same unsigned conversion as above: a PNG file begins with 0x89, which would turn negative
  // as a signed char.
  for (char c; in.get(c);) png_bytes.push_back(static_cast<unsigned char>(c));
  const Json from_bytes = call("plugin:image|from_bytes", {{"bytes", png_bytes}});
  EXPECT_EQ(call("plugin:image|size", {{"rid", from_bytes}}), (Json{{"width", 2}, {"height", 1}}));
  // The icon is given by the resource id of an image made earlier, here the one read from PNG
  // bytes.
  EXPECT_EQ(call("plugin:window|set_icon", {{"value", from_bytes}}), nullptr);
  auto* record = dynamic_cast<shell::HeadlessWindow*>(run_->app().window("main").get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->icon_size(), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  // Wrong sizes, bytes that are no PNG and a resource of nobody's are refused.
  EXPECT_EQ(call("plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 1}}), "error: image data does not match its size");
  // 65536 times 65536 is 2 to the power 32, which is 0 in 32 bits. A size computed that narrowly
  // would match the empty array, so this holds the check to wider arithmetic.
  EXPECT_EQ(call("plugin:image|new", {{"rgba", Json::array()}, {"width", 65536}, {"height", 65536}}), "error: image data does not match its size");
  // Starts like a PNG signature and then breaks off; the next line tries no bytes at all. Both
  // must fail in the decoder with a message, not by reading past the end.
  EXPECT_TRUE(call("plugin:image|from_bytes", {{"bytes", Json::array({0x89, 0x50, 0x4e, 0x47, 0, 1})}}).get<std::string>().starts_with("error: cannot read the image:"));
  EXPECT_TRUE(call("plugin:image|from_bytes", {{"bytes", Json::array()}}).get<std::string>().starts_with("error: cannot read the image:"));
  // The expected text is built by the resource table's own function, so the wording is kept in one
  // place.
  EXPECT_EQ(call("plugin:image|size", {{"rid", 999999}}), "error: " + plugins::Resources::invalid_text(999999));
  // A string in place of an id is read as the name of an image, and the error repeats that name.
  EXPECT_EQ(call("plugin:window|set_icon", {{"value", "x"}}).get<std::string>().starts_with("error: cannot read the image x"), true);
}

TEST_F(DesktopPlugins, CreatedWindowsAreAnnouncedAndCloseWithTheirEvents) {
  auto made = call("plugin:webview|create_webview_window",
                   {{"options", {{"label", "workbench-12345678"}, {"url", "workbench.html?flowId=1"}, {"width", 1280},
                                 {"height", 800}, {"center", true}, {"visible", false}}}});
  EXPECT_EQ(made, (Json{{"label", "workbench-12345678"}}));
  // The option visible: false is honoured, although show is the usual next step for a page.
  EXPECT_EQ(call("plugin:window|is_visible", {{"label", "workbench-12345678"}}), false);
  EXPECT_EQ(call("plugin:window|close", {{"label", "workbench-12345678"}}), nullptr);
  // Checked right after the close has answered: by then the window is already gone from the list.
  EXPECT_EQ(call("plugin:window|get_all_windows", Json::object()), (Json{"main", "tray"}));
  // The backend keeps a log of emitted events, so both can be looked up after the fact. Their
  // payload must match exactly, but their order is not checked.
  auto events = run_->backend().emitted();
  EXPECT_NE(std::ranges::find(events, std::pair<std::string, Json>{"orbitane://window-created", {{"label", "workbench-12345678"}}}),
            events.end());
  EXPECT_NE(std::ranges::find(events, std::pair<std::string, Json>{"orbitane://destroyed", {{"label", "workbench-12345678"}}}),
            events.end());
  // An empty label, a space, a quote and a path are each refused before a window is made.
  for (const char* label : {"", "a b", "x\"y", "../up"}) {
    EXPECT_TRUE(call("plugin:webview|create_webview_window", {{"options", {{"label", label}}}})
                    .get<std::string>()
                    .starts_with("error: invalid window label"))
        << label;
  }
}

TEST_F(DesktopPlugins, AutostartWritesAValidEntryAndRemovesIt) {
  // Replaces the entry service with the Linux one, which writes real files. It must come before
  // the first autostart call, and it relies on the directory that SetUp put into XDG_CONFIG_HOME.
  platform().desktop_entries = platform::make_linux_desktop_entries();
  EXPECT_EQ(call("plugin:autostart|is_enabled", Json::object()), false);
  EXPECT_EQ(call("plugin:autostart|enable", Json::object()), nullptr);
  EXPECT_EQ(call("plugin:autostart|is_enabled", Json::object()), true);
  const auto entry = config_.path() / "autostart" / "com.korv.orbitane.desktop";
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  // Asks the desktop-file-validate tool about the format, so that program must be installed where
  // this test runs.
  auto check = test::spawn("desktop-file-validate", {entry.string()}, {.pipe_stdout = true});
  ASSERT_TRUE(check) << check.error();
  auto code = (*check)->wait();
  // The exit code is optional: a wait that gives none counts as a failure, as does any code but 0.
  EXPECT_TRUE(code && *code == 0);
  std::ifstream f(entry);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The line break belongs to the match, so a longer name that merely begins this way does not
  // pass.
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
  // A cast to a reference throws if the platform holds another kind of service, which ends the
  // test with a clear cause.
  auto& sim = dynamic_cast<platform::SimNotifications&>(*platform().notifications);
  ASSERT_EQ(sim.shown().size(), 1u);
  EXPECT_EQ(sim.shown()[0].title, "Orbitane 执行计划");
  EXPECT_EQ(sim.shown()[0].body, "每日计划已触发");
  // From here on the simulated desktop refuses, and its reason must reach the page unchanged
  // behind "error: ".
  sim.fail_with("no notification service");
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "x"}}}}), "error: no notification service");
}

// Shown notifications are listed while on the desktop and can be taken off; nothing is kept for
// later; channels are kept as the pages declare them.
TEST_F(DesktopPlugins, NotificationsListedWhileShownAndTakenOff) {
  auto& sim = dynamic_cast<platform::SimNotifications&>(*platform().notifications);
  EXPECT_EQ(call("plugin:notification|show", {{"options", {{"title", "a"}}}}), nullptr);
  // A batch is shown one by one in its order, so with "a" before it the list reads a, b, c.
  EXPECT_EQ(call("plugin:notification|batch", {{"notifications", {{{"title", "b"}}, {{"title", "c"}, {"body", "x"}}}}}), nullptr);
  Json active = call("plugin:notification|get_active", Json::object());
  ASSERT_EQ(active.size(), 3u) << active;
  // Ids are given out at run time, so the expected id is taken from the answer itself; only the
  // other fields are really compared.
  EXPECT_EQ(active[2], (Json{{"id", active[2]["id"]}, {"title", "c"}, {"body", "x"}}));
  // Two ways off the desktop: "a" is dismissed on the desktop's side, "b" is removed by the page.
  // Only "c" may remain in both views.
  sim.dismiss(active[0]["id"].get<std::uint32_t>());
  EXPECT_EQ(call("plugin:notification|remove_active", {{"notifications", {{{"id", active[1]["id"]}}}}}), nullptr);
  EXPECT_EQ(sim.open(), (std::vector<std::uint32_t>{active[2]["id"].get<std::uint32_t>()}));
  EXPECT_EQ(call("plugin:notification|get_active", Json::object()), (Json{active[2]}));
  EXPECT_EQ(call("plugin:notification|remove_active", {{"notifications", {"x"}}}), "error: invalid notification id");
  // A notification with a schedule is refused outright and not shown early.
  EXPECT_EQ(call("plugin:notification|show", {{"options", {{"title", "later"}, {"schedule", {{"at", {{"date", "2030-01-01"}}}}}}}}),
            "error: scheduled notifications are not supported: show it when it is due");
  // Still three, so the refused one was not shown. This record also keeps those already taken off,
  // unlike open().
  EXPECT_EQ(sim.shown().size(), 3u);
  EXPECT_EQ(call("plugin:notification|get_pending", Json::object()), Json::array());
  EXPECT_EQ(call("plugin:notification|check_permissions", Json::object()), (Json{{"display", "granted"}}));
  EXPECT_EQ(call("plugin:notification|create_channel", {{"id", "runs"}, {"name", "运行"}, {"importance", 3}}), nullptr);
  // Declaring the same id again replaces the whole channel: the name changes, and the importance
  // of the first declaration is gone from the list below.
  EXPECT_EQ(call("plugin:notification|create_channel", {{"id", "runs"}, {"name", "运行结果"}}), nullptr);
  EXPECT_EQ(call("plugin:notification|list_channels", Json::object()), (Json{{{"id", "runs"}, {"name", "运行结果"}}}));
  EXPECT_EQ(call("plugin:notification|delete_channel", {{"id", "runs"}}), nullptr);
  EXPECT_EQ(call("plugin:notification|list_channels", Json::object()), Json::array());
}

TEST_F(DesktopPlugins, DialogsAnswerThePathChosenOrNullWhenCancelled) {
  auto& sim = dynamic_cast<platform::SimFileDialogs&>(*platform().file_dialogs);
  // Prepares the answer for the next dialog. Each prepared answer serves one dialog, and a dialog
  // without one counts as cancelled, which the page sees as null.
  sim.answer_paths({"/tmp/a.txt"});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "选择文件"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}),
            "/tmp/a.txt");
  sim.answer_paths({"/tmp/a", "/tmp/b"});
  // With multiple set the answer is a list, while the single choice above is a plain string.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), (Json{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(call("plugin:dialog|open", Json::object()), nullptr);
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "out.md"}}}}), nullptr);
  // Holds the four file dialogs so far in the order asked: three to open and, at index 3, the one
  // to save.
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
  // The event stream has to be open before the registration, since its id is part of the channel
  // name that presses are reported to.
  test::EventStream events(run_->backend().port(), run_->window_token("main"));
  const auto stream = events.stream_id();
  ASSERT_FALSE(stream.empty());
  const std::string channel = "__CHANNEL__:" + stream + ":1";
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Space", "Alt+X"}}, {"handler", channel}}), nullptr);
  // Shortcuts are compared without regard to case: registered as "Ctrl+Space", found as
  // "ctrl+space".
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+space"}}), true);
  // Refused because the application itself holds it from the first call. The next case differs:
  // there another program has the combination, and the message says so.
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Alt+X"}}, {"handler", channel}}),
            "error: Alt+X is already registered");
  sim.take("Alt+D");
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Alt+D"}}, {"handler", channel}}),
            "error: Alt+D is taken by another program");
  EXPECT_EQ(call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Nothing"}}, {"handler", channel}}),
            "error: invalid shortcut \"Ctrl+Nothing\"");
  // One press produces two messages, Pressed and then Released, both sent over the channel given
  // as handler.
  ASSERT_TRUE(sim.press("Ctrl+Space"));
  EXPECT_TRUE(events.wait_for("\"shortcut\":\"Ctrl+Space\",\"state\":\"Pressed\""));
  EXPECT_TRUE(events.wait_for("\"state\":\"Released\""));
  EXPECT_EQ(call("plugin:global-shortcut|unregister", {{"shortcuts", {"Ctrl+Space"}}}), nullptr);
  // The simulated keyboard reports false when nobody holds the combination, which proves that
  // unregistering reached the platform.
  EXPECT_FALSE(sim.press("Ctrl+Space"));
  EXPECT_EQ(call("plugin:global-shortcut|unregister_all", Json::object()), nullptr);
  // Alt+X survived the removal of Ctrl+Space and goes only with unregister_all.
  EXPECT_EQ(call("plugin:global-shortcut|is_registered", {{"shortcut", "Alt+X"}}), false);
}

}  // namespace
}  // namespace orbitane::app
