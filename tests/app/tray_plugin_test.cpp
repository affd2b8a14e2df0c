// The tray plug-in through the real bridge in browser mode: a page's own icons, their clicks and
// their menu reaching the page's channel.
#include <gtest/gtest.h>

#include "plugin_fixture.hpp"
#include "shell/headless/headless_backend.hpp"

namespace orbitane::app {
namespace {

// Each message on the stream names its channel, and a channel's name contains the id of the stream
// it belongs to. The fixture therefore opens the stream for the window `main` once and keeps it
// for the whole test.
class TrayIcons : public PluginTest {
 protected:
  // The base set-up has to run first, because the stream needs the port and the token of the
  // running application. An empty stream id would make every name from `channel` useless, so the
  // test stops here.
  void SetUp() override {
    PluginTest::SetUp();
    stream_ = std::make_unique<test::EventStream>(run_->backend().port(), run_->window_token("main"));
    ASSERT_FALSE(stream_->stream_id().empty());
  }
  // With a stream id of `s1`, `channel(2)` gives `__CHANNEL__:s1:2`. The same text is passed as
  // the handler and then looked for in the stream.
  std::string channel(int n) const { return "__CHANNEL__:" + stream_->stream_id() + ":" + std::to_string(n); }
  // Call it only after an icon has been made, since `back()` needs a non-empty list. The shared
  // pointer keeps the icon readable after its removal, which the `removed` checks depend on.
  std::shared_ptr<shell::HeadlessTray> last_tray() { return run_->backend().trays().back(); }
  std::unique_ptr<test::EventStream> stream_;
};

TEST_F(TrayIcons, APagesIconShowsItsMenuAndTellsThePageOfClicksAndChoices) {
  // The menu is made first because the icon refers to it by the resource id in `menu[0]`. Menu and
  // icon get different channels, so a message also shows which of the two handlers it was sent to.
  Json menu = value("plugin:menu|new", {{"kind", "Menu"},
                                        {"options", {{"items", Json::array({{{"id", "open"}, {"text", "Open"}}})}}},
                                        {"handler", channel(1)}});
  ASSERT_TRUE(menu.is_array()) << menu;
  Json made = value("plugin:tray|new", {{"options", {{"id", "flows"}, {"tooltip", "Flows"}, {"title", "F"},
                                                     {"menu", Json::array({menu[0], "Menu"})}}},
                                        {"handler", channel(2)}});
  ASSERT_TRUE(made.is_array()) << made;
  EXPECT_EQ(made[1], "flows");
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "flows"}}), made[0]);
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "nobody"}}), nullptr);
  EXPECT_EQ(value("plugin:tray|new", {{"options", {{"id", "flows"}}}}), "error: a tray icon with the id `flows` already exists");
  // Taken after the refused duplicate, so the checks that follow would also notice if that call
  // had left a blank icon at the end of the list.
  auto tray = last_tray();
  EXPECT_EQ(tray->shown().tooltip, "Flows");
  EXPECT_EQ(tray->shown().title, "F");
  EXPECT_TRUE(tray->shown().has_menu);
  const Json rid = made[0];
  EXPECT_EQ(value("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Two flows"}}), nullptr);
  EXPECT_EQ(value("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}), nullptr);
  EXPECT_EQ(value("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}), nullptr);
  EXPECT_EQ(tray->shown().tooltip, "Two flows");
  EXPECT_FALSE(tray->shown().visible);
  // A left click is only an event; a right click opens the menu first.
  tray->click({shell::TrayEventKind::click, shell::MouseButton::left, shell::ButtonState::up, 10, 20});
  EXPECT_FALSE(tray->open_menu());
  // The event arrives over the stream on its own time, hence the wait. The match is on exact text:
  // keys in alphabetical order and the position 10, 20 written as 10.0 and 20.0.
  EXPECT_TRUE(stream_->wait_for(R"({"channel":")" + channel(2) +
                                R"(","message":{"button":"Left","buttonState":"Up","id":"flows","position":{"x":10.0,"y":20.0},"type":"Click"}})"))
      << stream_->text();
  tray->click({shell::TrayEventKind::click, shell::MouseButton::right, shell::ButtonState::up, 10, 20});
  ASSERT_TRUE(tray->open_menu());
  ASSERT_EQ(tray->open_menu()->size(), 1u);
  // The choice is reported on channel 1, the menu's handler, and carries just the entry's id.
  ASSERT_TRUE(tray->choose_menu_entry("open"));
  EXPECT_TRUE(stream_->wait_for(R"({"channel":")" + channel(1) + R"(","message":"open"})"));
  // With the menu on the left click too, and without a menu.
  EXPECT_EQ(value("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", true}}), nullptr);
  tray->click({shell::TrayEventKind::click, shell::MouseButton::left, shell::ButtonState::up, 1, 1});
  EXPECT_TRUE(tray->open_menu());
  EXPECT_EQ(value("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}}), nullptr);
  EXPECT_FALSE(tray->shown().has_menu);
  // Another window's page does not reach it; a menu of the wrong kind is refused.
  EXPECT_EQ(value("plugin:tray|set_title", {{"rid", rid}, {"title", "x"}}, "tray"), "error: resource id " + rid.dump() + " is invalid");
  // The id is live but names a tray icon, not a menu, and the answer is the same as for an id that
  // does not exist.
  EXPECT_EQ(value("plugin:tray|set_menu", {{"rid", rid}, {"menu", Json::array({rid, "Menu"})}}),
            "error: resource id " + rid.dump() + " is invalid");
  // Removed by its id, it is gone.
  EXPECT_EQ(value("plugin:tray|remove_by_id", {{"id", "flows"}}), true);
  EXPECT_TRUE(tray->shown().removed);
  EXPECT_EQ(value("plugin:tray|remove_by_id", {{"id", "flows"}}), false);
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "flows"}}), nullptr);
  // Removal by name also ends the resource id, so a page still holding the number gets an error.
  EXPECT_EQ(value("plugin:tray|set_title", {{"rid", rid}, {"title", "x"}}), "error: resource id " + rid.dump() + " is invalid");
}

TEST_F(TrayIcons, APagesIconsGoWithItsPage) {
  ASSERT_EQ(value("plugin:webview|create_webview_window", {{"options", {{"label", "aichat"}, {"url", "aichat.html"}}}}),
            (Json{{"label", "aichat"}}));
  // The last argument names the calling window, which makes `aichat` the owner of this icon.
  Json made = value("plugin:tray|new", {{"options", {{"id", "chat"}}}}, "aichat");
  ASSERT_TRUE(made.is_array()) << made;
  auto tray = last_tray();
  ASSERT_EQ(value("plugin:window|destroy", {{"label", "aichat"}}), nullptr);
  // There is no wait here: the icon must be gone by the time `destroy` has answered.
  EXPECT_TRUE(tray->shown().removed);
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "chat"}}, "main"), nullptr);
  // Its id is free again.
  EXPECT_TRUE(value("plugin:tray|new", {{"options", {{"id", "chat"}}}}).is_array());
}

}  // namespace
}  // namespace orbitane::app
