// The package and shortcut commands reached through the real bridge of the assembled application:
// from the main window, and from a mini-app window that may touch only its own app.
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "core/shell_link.hpp"
#include "kite/applet_windows.hpp"
#include "kite/places.hpp"
#include "platform/platform.hpp"
#include "platform/sim/services.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

using test::read_file;

class WiredKite : public AssembledAppTest {
 protected:
  void SetUp() override {
    AssembledAppTest::SetUp();
    fs::create_directories(root_ / "Desktop");
    fs::create_directories(root_ / "tmp");
    run_->app().manage(std::make_shared<kite::Places>(kite::Places{root_ / "Desktop", root_ / "tmp", root_ / "icons"}));
  }
  Json call_from(const std::string& window, const std::string& command, const Json& args) {
    auto r = run_->call(command, to_compact(args), window);
    if (!r) return "error: no answer";
    if (r->status != 200) return "error: " + r->body;
    return Json::parse(r->body);
  }
  test::TempDir root_;
};

TEST_F(WiredKite, PackUnpackAndShortcutsFromTheMainWindow) {
  Json packed = call("create_desktop_kite_app", {{"configJson", R"({"appName":"Demo"})"},
                                                 {"htmlContent", "<html>demo</html>"},
                                                 {"appName", "Demo"},
                                                 {"projectId", nullptr},
                                                 {"customRoot", nullptr},
                                                 {"assetsDir", nullptr}});
  const fs::path package = root_ / "Desktop" / "Demo.kite";
  EXPECT_EQ(packed, "独立应用已创建: " + package.string());

  // Unpacked concurrently, each call into a folder of its own; without customRoot the default root.
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return call("unpack_kite_app", {{"path", package.string()}}); }));
  }
  std::set<std::string> pages;
  for (auto& c : calls) {
    Json page = c.get();
    ASSERT_TRUE(page.is_string()) << page;
    ASSERT_FALSE(page.get<std::string>().starts_with("error")) << page;
    EXPECT_EQ(read_file(page.get<std::string>()), "<html>demo</html>");
    pages.insert(page.get<std::string>());
  }
  EXPECT_EQ(pages.size(), 6u);
  EXPECT_EQ(call("unpack_kite_app", {{"path", (root_ / "none.kite").string()}, {"customRoot", nullptr}}),
            "error: 无法打开 .kite 文件: No such file or directory (os error 2)");

  EXPECT_EQ(call("create_desktop_shortcut", {{"flowId", "f-1"}, {"flowName", "Daily"}, {"iconPath", nullptr}}),
            "快捷方式已创建: " + (root_ / "Desktop" / "Daily.lnk").string());
  auto link = shell_link::read_file(root_ / "Desktop" / "Daily.lnk");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->arguments, "--run-flow=f-1");
  EXPECT_EQ(shell_link::target_path(*link, root_ / "Desktop"), "/opt/orbitane/orbitane");
  auto& entries = dynamic_cast<platform::SimDesktopEntries&>(*run_->app().state<platform::Platform>()->desktop_entries);
  const auto recorded = entries.calls();
  EXPECT_NE(std::find(recorded.begin(), recorded.end(),
                      "write_launcher " + (root_ / "Desktop" / "Daily.desktop").string() + " /opt/orbitane/orbitane --run-flow=f-1"),
            recorded.end());
  EXPECT_EQ(call("check_desktop_shortcut_exists", {{"flowName", "Daily"}}), true);
  EXPECT_EQ(call("create_applet_shortcut", {{"htmlPath", "/srv/a b.html"}, {"appName", "App"}}),
            "独立应用快捷方式已创建: " + (root_ / "Desktop" / "App.lnk").string());
  EXPECT_EQ(call("remove_desktop_shortcut", {{"flowName", "Daily"}}),
            "快捷方式已删除: " + (root_ / "Desktop" / "Daily.lnk").string());
  EXPECT_EQ(call("remove_desktop_shortcut", {{"flowName", "Daily"}}), "快捷方式不存在，无需删除");

  // newAssets in both of its forms, and one that does not decode.
  const fs::path html = root_ / "site" / "page.html";
  fs::create_directories(html.parent_path());
  std::ofstream(root_ / "p.png") << "png";
  EXPECT_EQ(call("write_applet_html", {{"path", html.string()}, {"content", "x"},
                                       {"newAssets", Json::array({{{"name", "a.png"}, {"path", (root_ / "p.png").string()}},
                                                                  Json::array({"b.png", (root_ / "p.png").string()})})}}),
            "写入成功");
  EXPECT_EQ(read_file(root_ / "site" / "assets" / "b.png"), "png");
  Json short_pair = call("write_applet_html", {{"path", html.string()}, {"content", "x"}, {"newAssets", Json::array({Json::array({"c.png"})})}});
  EXPECT_NE(short_pair.get<std::string>().find("expected struct NewAsset with 2 elements"), std::string::npos) << short_pair;
}

TEST_F(WiredKite, AMiniAppWindowWritesOnlyInsideItsOwnApp) {
  const fs::path folder = root_ / "tmp" / "orbitane_unpack_x";
  fs::create_directories(folder);
  const fs::path page = folder / "index.html";
  const fs::path outside = root_ / "outside.html";
  const Json inside_args = {{"path", page.string()}, {"content", "edited"}, {"newAssets", Json::array()}};
  const Json outside_args = {{"path", outside.string()}, {"content", "owned"}, {"newAssets", Json::array()}};

  // Before its window is recorded, a mini-app window may write nothing.
  Json unknown = call_from("applet-1", "write_applet_html", inside_args);
  EXPECT_TRUE(unknown.get<std::string>().starts_with("error: 拒绝访问")) << unknown;

  run_->app().manage(std::make_shared<kite::AppletWindows>());
  run_->app().state<kite::AppletWindows>()->opened("applet-1", {root_ / "Desktop" / "Demo.kite", folder});
  EXPECT_EQ(call_from("applet-1", "write_applet_html", inside_args), "写入成功");
  EXPECT_EQ(read_file(page), "edited");
  Json refused = call_from("applet-1", "write_applet_html", outside_args);
  EXPECT_TRUE(refused.get<std::string>().starts_with("error: 拒绝访问")) << refused;
  EXPECT_FALSE(fs::exists(outside));
  // Another mini-app window has a scope of its own (none here).
  EXPECT_TRUE(call_from("applet-2", "write_applet_html", inside_args).get<std::string>().starts_with("error: 拒绝访问"));
  // The application's own window is not confined.
  EXPECT_EQ(call_from("main", "write_applet_html", outside_args), "写入成功");
}

}  // namespace
}  // namespace orbitane::app
