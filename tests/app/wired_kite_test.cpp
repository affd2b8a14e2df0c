// The package and shortcut commands reached through the real bridge of the assembled application:
// from the main window, and from a mini-app window that may touch only its own app.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "assembled_app.hpp"
#include "core/json.hpp"
#include "core/shell_link.hpp"
#include "app/window_plugin.hpp"
#include "kite/applet_windows.hpp"
#include "kite/places.hpp"
#include "platform/platform.hpp"
#include "platform/sim/services.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

using test::read_file;

// Checks packages, shortcuts and page writes from two sides: the main window, which may write
// anywhere here, and mini-app windows, which are held to a recorded scope. Places under a
// temporary root replace the desktop, temporary and icon folders, so results can be read back from
// disk. The scope tests go from a record made by hand, through parsing a page address, to windows
// opened and destroyed by command. A refusal arrives as an error text, so the tests compare
// answers and then look at the files.
class WiredKite : public AssembledAppTest {
 protected:
  // The base set-up runs first because run_ is used right after it. Registering Places here sends
  // the commands to folders below root_; Desktop and tmp are created, icons is not.
  void SetUp() override {
    AssembledAppTest::SetUp();
    fs::create_directories(root_ / "Desktop");
    fs::create_directories(root_ / "tmp");
    run_->app().manage(std::make_shared<kite::Places>(kite::Places{root_ / "Desktop", root_ / "tmp", root_ / "icons"}));
  }
  // Sends a command under a chosen window label, which is what the scope checks depend on. A
  // missing answer or a status other than 200 becomes a string starting with "error: ", so callers
  // can compare success and failure the same way. Only a 200 body is parsed as JSON.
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
    // Capturing by reference works because package is declared before calls: futures from
    // std::async wait in their destructors, so even an early return leaves the path alive until
    // the threads end.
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
  // Six different pages show that no unpacking reused another call's folder.
  EXPECT_EQ(pages.size(), 6u);
  EXPECT_EQ(call("unpack_kite_app", {{"path", (root_ / "none.kite").string()}, {"customRoot", nullptr}}),
            "error: 无法打开 .kite 文件: No such file or directory (os error 2)");

  EXPECT_EQ(call("create_desktop_shortcut", {{"flowId", "f-1"}, {"flowName", "Daily"}, {"iconPath", nullptr}}),
            "快捷方式已创建: " + (root_ / "Desktop" / "Daily.lnk").string());
  // The link is parsed back from disk, so the checks cover the written file and not only the
  // command's answer.
  auto link = shell_link::read_file(root_ / "Desktop" / "Daily.lnk");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->arguments, "--run-flow=f-1");
  EXPECT_EQ(shell_link::target_path(*link, root_ / "Desktop"), "/opt/orbitane/orbitane");
  auto& entries = dynamic_cast<platform::SimDesktopEntries&>(*run_->app().state<platform::Platform>()->desktop_entries);
  const auto recorded = entries.calls();
  // Besides the .lnk file, the command must ask the desktop service for a launcher with the same
  // target and arguments; the sim records that request as text.
  EXPECT_NE(std::find(recorded.begin(), recorded.end(),
                      "write_launcher " + (root_ / "Desktop" / "Daily.desktop").string() + " /opt/orbitane/orbitane --run-flow=f-1"),
            recorded.end());
  EXPECT_EQ(call("check_desktop_shortcut_exists", {{"flowName", "Daily"}}), true);
  // The space in the page path must not make the command fail.
  EXPECT_EQ(call("create_applet_shortcut", {{"htmlPath", "/srv/a b.html"}, {"appName", "App"}}),
            "独立应用快捷方式已创建: " + (root_ / "Desktop" / "App.lnk").string());
  EXPECT_EQ(call("remove_desktop_shortcut", {{"flowName", "Daily"}}),
            "快捷方式已删除: " + (root_ / "Desktop" / "Daily.lnk").string());
  // Removing a shortcut that is already gone is reported as a plain message, not as an error, so
  // the command can be repeated.
  EXPECT_EQ(call("remove_desktop_shortcut", {{"flowName", "Daily"}}), "快捷方式不存在，无需删除");

  // newAssets in both of its forms, and one that does not decode.
  const fs::path html = root_ / "site" / "page.html";
  fs::create_directories(html.parent_path());
  std::ofstream(root_ / "p.png") << "png";
  // The first asset is an object with name and path, the second a two-element array in the order
  // name, path. Both forms are mixed in one list.
  EXPECT_EQ(call("write_applet_html", {{"path", html.string()}, {"content", "x"},
                                       {"newAssets", Json::array({{{"name", "a.png"}, {"path", (root_ / "p.png").string()}},
                                                                  Json::array({"b.png", (root_ / "p.png").string()})})}}),
            "写入成功");
  EXPECT_EQ(read_file(root_ / "site" / "assets" / "b.png"), "png");
  // An array with one element lacks the path, so decoding the arguments fails and the answer is
  // the decoder's text.
  Json short_pair = call("write_applet_html", {{"path", html.string()}, {"content", "x"}, {"newAssets", Json::array({Json::array({"c.png"})})}});
  EXPECT_NE(short_pair.get<std::string>().find("expected struct NewAsset with 2 elements"), std::string::npos) << short_pair;
}

TEST_F(WiredKite, AMiniAppWindowWritesOnlyInsideItsOwnApp) {
  // The folder really exists, so the first refusal below comes from the missing record and not
  // from a missing path.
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
  // The record ties the label to a package and to its unpacked folder; the write to index.html in
  // that folder is then accepted with the same arguments as before.
  run_->app().state<kite::AppletWindows>()->opened("applet-1", {root_ / "Desktop" / "Demo.kite", folder});
  EXPECT_EQ(call_from("applet-1", "write_applet_html", inside_args), "写入成功");
  EXPECT_EQ(read_file(page), "edited");
  Json refused = call_from("applet-1", "write_applet_html", outside_args);
  EXPECT_TRUE(refused.get<std::string>().starts_with("error: 拒绝访问")) << refused;
  // The refusal must come before any output: an error text alone would not show that the file was
  // left unwritten.
  EXPECT_FALSE(fs::exists(outside));
  // Another mini-app window has a scope of its own (none here).
  EXPECT_TRUE(call_from("applet-2", "write_applet_html", inside_args).get<std::string>().starts_with("error: 拒绝访问"));
  // The application's own window is not confined.
  EXPECT_EQ(call_from("main", "write_applet_html", outside_args), "写入成功");
}


// The address form the interface opens a mini-app window with.
std::string pct(const std::string& s) {
  // Percent-encodes every byte outside letters, digits and - _ . ~, so a slash becomes %2F and a
  // whole path fits into one address segment. For example, "/a b" becomes "%2Fa%20b".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for UTF-8 bytes above 127: a negative char would be invalid for
  // isalnum and would give a negative index into hex.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') out += static_cast<char>(ch);
    else out += {'%', hex[ch >> 4], hex[ch & 15]};
  }
  return out;
}

TEST(AppletScope, ComesFromTheWindowsPageAddress) {
  using window_plugin::applet_scope_of;
  // The folder is the parent of the decoded page path, and the source is the decoded kite_path.
  // The fragment must not end up in either.
  auto scope = applet_scope_of("asset://localhost/" + pct("/srv/a b/index.html") + "?kite_path=" + pct("/home/u/Demo.kite") + "#top");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->folder, fs::path("/srv/a b"));
  EXPECT_EQ(scope->source, fs::path("/home/u/Demo.kite"));
  // The second address form, with kite_path behind another parameter. Dots are resolved after
  // decoding: /srv/x/../p.html is /srv/p.html, so the folder is /srv and not /srv/x/.. as written.
  auto http = applet_scope_of("http://asset.localhost/%2Fsrv%2Fx%2F..%2Fp.html?a=1&kite_path=%2Fsrv%2Fp.html");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->folder, fs::path("/srv"));
  // No scope results from, in order: a relative address, a missing kite_path, a relative page
  // path, a page directly below the root (its folder would be the whole disk), a relative
  // kite_path, a malformed escape, and a host that merely begins with asset.localhost.
  for (const std::string bad : {"index.html?kite_path=%2Fa.kite", "asset://localhost/%2Fsrv%2Fp.html",
                                "asset://localhost/p.html?kite_path=%2Fa.kite", "asset://localhost/%2Fp.html?kite_path=%2Fa.kite",
                                "asset://localhost/%2Fsrv%2Fp.html?kite_path=a.kite", "asset://localhost/%2Fsrv%2Fp.html?kite_path=%zz",
                                "https://asset.localhost.evil.test/%2Fsrv%2Fp.html?kite_path=%2Fa.kite"}) {
    EXPECT_FALSE(applet_scope_of(bad)) << bad;
  }
}

TEST_F(WiredKite, AMiniAppWindowOpenedByTheApplicationMayTouchWhatItsAddressNames) {
  const fs::path folder = root_ / "apps" / "demo";
  fs::create_directories(folder);
  const fs::path page = folder / "index.html";
  // The package is never created in this test; naming it in the address is enough for the scope.
  const fs::path source = root_ / "Desktop" / "Demo.kite";
  const std::string url = "asset://localhost/" + pct(page.string()) + "?kite_path=" + pct(source.string());
  auto write = [&](const std::string& window, const fs::path& path) {
    return call_from(window, "write_applet_html", {{"path", path.string()}, {"content", "edited"}, {"newAssets", Json::array()}});
  };
  // Takes the calling window separately from the new label, because the same address gives a scope
  // or none depending on who opens it.
  auto open = [&](const std::string& from, const std::string& label, const std::string& address) {
    return call_from(from, "plugin:webview|create_webview_window", {{"options", {{"label", label}, {"url", address}, {"visible", false}}}});
  };
  EXPECT_EQ(open("main", "applet-100", url), (Json{{"label", "applet-100"}}));
  // Nothing in this test records a scope by hand, so an accepted write means that opening the
  // window did.
  EXPECT_EQ(write("applet-100", page), "写入成功");
  EXPECT_TRUE(write("applet-100", root_ / "outside.html").get<std::string>().starts_with("error: 拒绝访问"));
  // A taken label keeps its window's scope.
  EXPECT_TRUE(open("main", "applet-100", "asset://localhost/" + pct((root_ / "x.html").string()) + "?kite_path=%2Fx").is_string());
  // The failed second opening named another folder; the first window must still be able to write
  // to its own page.
  EXPECT_EQ(write("applet-100", page), "写入成功");
  // Opened by a mini-app window, or with another address: no scope.
  open("applet-100", "applet-101", "asset://localhost/" + pct((root_ / "x.html").string()) + "?kite_path=" + pct((root_ / "x.html").string()));
  // The address itself was well formed and named this very page, so only the opener makes the
  // difference.
  EXPECT_TRUE(write("applet-101", root_ / "x.html").get<std::string>().starts_with("error: 拒绝访问"));
  // The window still opens under its label; an address without a scope is no reason to refuse it.
  EXPECT_EQ(open("main", "applet-102", "index.html"), (Json{{"label", "applet-102"}}));
  EXPECT_TRUE(write("applet-102", page).get<std::string>().starts_with("error: 拒绝访问"));
  // Once its window is closed, a label's scope is gone.
  call_from("main", "plugin:window|destroy", {{"label", "applet-100"}});
  // Without this, a later window that reuses the label would inherit the old folder.
  EXPECT_FALSE(run_->app().state<kite::AppletWindows>()->scope_of("applet-100"));
}

}  // namespace
}  // namespace orbitane::app
