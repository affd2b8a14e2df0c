// The menu plug-in and close requests through the real bridge in browser mode: menus held by
// resource id, a popup chosen from as a person would, the page's channel hearing of it.
#include <gtest/gtest.h>

#include "app/menu_plugin.hpp"
#include "plugin_fixture.hpp"
#include "shell/headless/headless_backend.hpp"

namespace orbitane::app {
namespace {

class Menus : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // Opened with the main window's token, so the test listens as that window's page would.
    stream_ = std::make_unique<test::EventStream>(run_->backend().port(), run_->window_token("main"));
    ASSERT_FALSE(stream_->stream_id().empty());
    // This text names the stream and a channel number on it. Menu items made with it report their
    // choice on stream_.
    handler_ = "__CHANNEL__:" + stream_->stream_id() + ":1";
  }
  // The cast to a reference throws if the window is not a headless one, so a wrong backend fails
  // here at once.
  shell::HeadlessWindow& main() { return dynamic_cast<shell::HeadlessWindow&>(*app().window("main")); }
  // [rid, id] of a new item.
  Json make(const std::string& kind, const Json& options) {
    // On success the answer is an array; a refusal comes back as a string that begins with "error:
    // ", which is why tests check is_array() before indexing.
    return value("plugin:menu|new", {{"kind", kind}, {"options", options}, {"handler", handler_}});
  }
  std::unique_ptr<test::EventStream> stream_;
  std::string handler_;
};

TEST_F(Menus, AMenuIsBuiltEditedAndChosenFrom) {
  Json save = make("MenuItem", {{"id", "save"}, {"text", "Save"}, {"accelerator", "Ctrl+S"}});
  ASSERT_TRUE(save.is_array()) << save;
  EXPECT_EQ(save[1], "save");
  Json wrap = make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}});
  // Items named by [rid, kind] and items made inline; a submenu of predefined items.
  Json menu = make("Menu", {{"items", Json::array({Json::array({save[0], "MenuItem"}), Json::array({wrap[0], "Check"}),
                                                   {{"text", "Edit"}, {"items", Json::array({{{"item", "Copy"}}, {{"item", "Separator"}}})}}})}});
  ASSERT_TRUE(menu.is_array()) << menu;
  const Json rk = {{"rid", menu[0]}, {"kind", "Menu"}};
  // Copies rk and adds the extra keys, so that rk itself stays the plain address of the menu for
  // later calls.
  auto with = [&](Json extra) {
    Json a = rk;
    a.update(extra);
    return a;
  };
  Json items = value("plugin:menu|items", rk);
  ASSERT_EQ(items.size(), 3u) << items;
  // Items are listed as [rid, kind, id], one more field than the [rid, kind] pairs used to pass
  // them in.
  EXPECT_EQ(items[0], (Json{save[0], "MenuItem", "save"}));
  // The inline entry named no kind; having "items" made it a Submenu.
  EXPECT_EQ(items[2][1], "Submenu");
  Json quit = make("Predefined", {{"item", "Quit"}});
  // A single item may be passed as a bare [rid, kind] pair without an outer array. Position 1 puts
  // it between save and wrap.
  EXPECT_EQ(value("plugin:menu|insert", with({{"items", Json::array({quit[0], "Predefined"})}, {"position", 1}})), nullptr);
  EXPECT_EQ(value("plugin:menu|items", rk)[1][2], quit[1]);
  // The removed item is returned as its triple, and the menu is back to save, wrap and Edit, which
  // the later indexes rely on.
  EXPECT_EQ(value("plugin:menu|remove_at", with({{"position", 1}})), (Json{quit[0], "Predefined", quit[1]}));
  // A position past the end answers null and is not an error.
  EXPECT_EQ(value("plugin:menu|remove_at", with({{"position", 9}})), nullptr);
  EXPECT_EQ(value("plugin:menu|get", with({{"id", "wrap"}})), (Json{wrap[0], "Check", "wrap"}));
  EXPECT_EQ(value("plugin:menu|get", with({{"id", "nothing"}})), nullptr);
  // The text is set through the item's own resource id and not through the menu. The popup below
  // shows "Save all", so the menu refers to the item and holds no copy of its old text.
  EXPECT_EQ(value("plugin:menu|set_text", {{"rid", save[0]}, {"kind", "MenuItem"}, {"text", "Save all"}}), nullptr);
  EXPECT_EQ(value("plugin:menu|text", {{"rid", save[0]}, {"kind", "MenuItem"}}), "Save all");
  EXPECT_EQ(value("plugin:menu|is_checked", {{"rid", wrap[0]}, {"kind", "Check"}}), false);

  EXPECT_EQ(value("plugin:menu|popup", with({{"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}})), nullptr);
  auto open = main().open_menu();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->entries.size(), 3u);
  EXPECT_EQ(open->entries[0].text, "Save all");
  EXPECT_EQ(open->entries[0].accelerator, "Ctrl+S");
  EXPECT_EQ(open->entries[1].kind, shell::MenuEntry::Kind::check);
  ASSERT_EQ(open->entries[2].items.size(), 2u);
  // A predefined Copy reaches the window as an edit action, not as an id for the page to handle.
  EXPECT_EQ(open->entries[2].items[0].edit, "copy");
  EXPECT_EQ(open->entries[2].items[1].kind, shell::MenuEntry::Kind::separator);
  EXPECT_EQ(open->at->x, 10);
  // Choosing the check item turns it over and tells the page's channel.
  ASSERT_TRUE(main().choose_menu_entry("wrap"));
  EXPECT_TRUE(stream_->wait_for(R"({"channel":")" + handler_ + R"(","message":"wrap"})"));
  EXPECT_EQ(value("plugin:menu|is_checked", {{"rid", wrap[0]}, {"kind", "Check"}}), true);
  // A disabled item is not chosen.
  EXPECT_EQ(value("plugin:menu|set_enabled", {{"rid", save[0]}, {"kind", "MenuItem"}, {"enabled", false}}), nullptr);
  // Opened again so that the entries reflect the item's new state.
  ASSERT_EQ(value("plugin:menu|popup", rk), nullptr);
  EXPECT_FALSE(main().open_menu()->entries[0].enabled);
  // The entry is found, so choosing it returns true even though it is disabled. What must not
  // happen is the message, and the wait below gives it 300 ms to appear.
  ASSERT_TRUE(main().choose_menu_entry("save"));
  EXPECT_FALSE(stream_->wait_for("\"message\":\"save\"", std::chrono::milliseconds(300)));
}

TEST_F(Menus, WhatAPageCannotDoWithMenus) {
  Json menu = make("Menu", Json::object());
  Json sub = make("Submenu", {{"text", "More"}});
  const Json m = {{"rid", menu[0]}, {"kind", "Menu"}};
  const Json s = {{"rid", sub[0]}, {"kind", "Submenu"}};
  // The type is checked first because a call that wrongly succeeds answers null or an array, and
  // get<std::string>() would throw on those.
  auto starts = [](const Json& v, std::string_view with) { return v.is_string() && v.get<std::string>().starts_with(with); };
  // A menu holding itself, directly or through another, would never end.
  EXPECT_EQ(value("plugin:menu|append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", Json::array({sub[0], "Submenu"})}}),
            "error: a menu cannot hold itself");
  Json inner = make("Submenu", {{"text", "Inner"}});
  // This direction is allowed: sub now holds inner. The next call would close the circle, which
  // can be seen only by looking through what sub already holds.
  ASSERT_EQ(value("plugin:menu|append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", Json::array({inner[0], "Submenu"})}}), nullptr);
  EXPECT_EQ(value("plugin:menu|append", {{"rid", inner[0]}, {"kind", "Submenu"}, {"items", Json::array({sub[0], "Submenu"})}}),
            "error: a menu cannot hold itself");
  // Nesting deeper than menus go is refused when made.
  Json deep = {{"text", "leaf"}};
  // Wraps the leaf in 40 submenus. Each adds an object and an array, some 80 levels of JSON, well
  // under the bridge's limit of 512, so the refusal is the menu's own.
  for (int i = 0; i < 40; ++i) deep = {{"text", "level"}, {"items", Json::array({deep})}};
  Json too_deep = make("Menu", {{"items", Json::array({deep})}});
  EXPECT_TRUE(starts(too_deep, "error: menus nest at most")) << too_deep;
  // One submenu held ten times at each of five levels would show millions of entries.
  Json wide = make("Submenu", {{"text", "w"}});
  Json leaf = make("MenuItem", {{"text", "x"}});
  // The same item may be held more than once, so ten entries cost one resource.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(value("plugin:menu|append", {{"rid", wide[0]}, {"kind", "Submenu"}, {"items", Json::array({leaf[0], "MenuItem"})}}), nullptr);
  Json chain = wide;
  // A submenu with ten copies of one showing E entries shows 10 × (1 + E). From the 10 of wide
  // this gives 110, 1110, 11110, 111110 and 1111110, from just five new resources.
  for (int level = 0; level < 5; ++level) {
    Json up = make("Submenu", {{"text", "up"}});
    Json many = Json::array();
    for (int i = 0; i < 10; ++i) many.push_back(Json::array({chain[0], "Submenu"}));
    ASSERT_EQ(value("plugin:menu|append", {{"rid", up[0]}, {"kind", "Submenu"}, {"items", many}}), nullptr);
    chain = up;
  }
  // Appending is still accepted. The number of entries is limited when the menu is to be shown, in
  // the popup below.
  ASSERT_EQ(value("plugin:menu|append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array({chain[0], "Submenu"})}}), nullptr);
  EXPECT_TRUE(starts(value("plugin:menu|popup", m), "error: a menu shows at most"));
  // Wrong kinds, unknown items, other windows' menus.
  EXPECT_EQ(value("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Submenu"}}),
            "error: resource id " + menu[0].dump() + " is a Menu, not a Submenu");
  EXPECT_EQ(value("plugin:menu|new", {{"kind", "Window"}}), "error: invalid menu kind \"Window\"");
  // The kind is valid and the item name is recognised, but it is refused for this desktop, with a
  // message of its own.
  EXPECT_EQ(value("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}}),
            "error: predefined item \"Services\" is not available on this desktop");
  EXPECT_EQ(value("plugin:menu|append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", Json::array({menu[0], "Menu"})}}),
            "error: a Menu cannot be an item of another menu");
  // Resource ids belong to the window that made them: the tray page gets an error for an id that
  // works from the main page.
  EXPECT_EQ(value("plugin:menu|items", s, "tray"), "error: resource id " + sub[0].dump() + " is invalid");
  EXPECT_EQ(value("plugin:menu|set_checked", {{"rid", sub[0]}, {"kind", "Submenu"}, {"checked", true}}),
            "error: a Submenu takes no checked true");
}

TEST_F(Menus, TheDefaultMenuAndTheApplicationMenu) {
  Json menu = value("plugin:menu|create_default", Json::object());
  ASSERT_TRUE(menu.is_array()) << menu;
  Json items = value("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(value("plugin:menu|text", {{"rid", items[1][0]}, {"kind", "Submenu"}}), "Edit");
  // The answer is the menu that was replaced, so null here means there was none. The next call
  // gets this menu back as the same [rid, id] pair.
  EXPECT_EQ(value("plugin:menu|set_as_app_menu", {{"rid", menu[0]}, {"kind", "Menu"}}), nullptr);
  Json other = make("Menu", Json::object());
  EXPECT_EQ(value("plugin:menu|set_as_app_menu", {{"rid", other[0]}, {"kind", "Menu"}}), menu);
  EXPECT_EQ(value("plugin:menu|set_as_window_menu", {{"rid", other[0]}, {"kind", "Menu"}, {"window", "tray"}}), nullptr);
  EXPECT_EQ(value("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", other[0]}, {"kind", "Menu"}}), nullptr);
  // Quit from a menu ends the application.
  Json quit = make("Predefined", {{"item", "Quit"}});
  Json m = make("Menu", {{"items", Json::array({Json::array({quit[0], "Predefined"})})}});
  ASSERT_EQ(value("plugin:menu|popup", {{"rid", m[0]}, {"kind", "Menu"}}), nullptr);
  // No id was given for the item, so the one generated for it is taken from the answer.
  ASSERT_TRUE(main().choose_menu_entry(quit[1].get<std::string>()));
  // Waits for the application to end, with exit code 0. No bridge call can follow, so this step
  // comes last.
  EXPECT_EQ(run_->join(), 0);
}

using CloseRequests = PluginTest;

TEST_F(CloseRequests, APageListeningForThemDecidesOtherwiseTheWindowCloses) {
  // The label is reused after each close, and creating it again also shows that the earlier window
  // is really gone.
  auto made = [&](const std::string& label) {
    return value("plugin:webview|create_webview_window", {{"options", {{"label", label}, {"url", "aichat.html"}}}});
  };
  ASSERT_EQ(made("aichat"), (Json{{"label", "aichat"}}));
  // The stream uses the new window's own token, since the event is meant for the page of the
  // window being closed.
  auto stream = std::make_unique<test::EventStream>(run_->backend().port(), run_->window_token("aichat"));
  ASSERT_FALSE(stream->stream_id().empty());
  // Listening answers with the handler number, which is the eventId to unlisten with later.
  ASSERT_EQ(value("plugin:event|listen", {{"event", "orbitane://close-requested"}, {"handler", 3}}, "aichat"), 3);
  // The page hears of the request and the window stays until the page closes it for good.
  EXPECT_EQ(value("plugin:window|close", Json::object(), "aichat"), nullptr);
  EXPECT_TRUE(stream->wait_for(R"({"event":"orbitane://close-requested","payload":{"label":"aichat"}})"));
  EXPECT_NE(app().window("aichat"), nullptr);
  // Destroying does not ask the listener, which is still registered at this point.
  EXPECT_EQ(value("plugin:window|destroy", Json::object(), "aichat"), nullptr);
  EXPECT_EQ(app().window("aichat"), nullptr);
  // What the closed window's page listened for went with it: a new window of that label closes.
  ASSERT_EQ(made("aichat"), (Json{{"label", "aichat"}}));
  // Here the window is named by label from another page, where the first close came from the
  // window's own page.
  EXPECT_EQ(value("plugin:window|close", {{"label", "aichat"}}), nullptr);
  EXPECT_EQ(app().window("aichat"), nullptr);
  // After unlistening, a close request closes.
  ASSERT_EQ(made("aichat"), (Json{{"label", "aichat"}}));
  ASSERT_EQ(value("plugin:event|listen", {{"event", "orbitane://close-requested"}, {"handler", 4}}, "aichat"), 4);
  // With its only listener removed, the window no longer has anyone to ask, so the close below
  // takes effect at once.
  ASSERT_EQ(value("plugin:event|unlisten", {{"event", "orbitane://close-requested"}, {"eventId", 4}}, "aichat"), nullptr);
  EXPECT_EQ(value("plugin:window|close", {{"label", "aichat"}}), nullptr);
  EXPECT_EQ(app().window("aichat"), nullptr);
}

}  // namespace
}  // namespace orbitane::app
