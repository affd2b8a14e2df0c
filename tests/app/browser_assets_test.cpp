// Browser mode's asset protocol, with the permission authority the program runs with: the
// application's windows load files the file scope allows, a mini-app window only those of its own
// folder; climbing out by "..", a link, an encoded separator or a NUL is refused.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "assembled_app.hpp"
#include "kite/applet_windows.hpp"
#include "plugin_fixture.hpp"

namespace orbitane::app {
namespace {
namespace fs = std::filesystem;

std::string encoded(const std::string& s) { return percent_encoded(s); }

class BrowserAssets : public AssembledAppTest {
 protected:
  void SetUp() override {
    AssembledAppTest::SetUp();
    app_dir_ = data_ / "applet";
    fs::create_directories(app_dir_);
    write(app_dir_ / "pic.png", "\x89PNG inside");
    write(data_ / "outside.png", "\x89PNG outside");
    fs::create_symlink(data_ / "outside.png", app_dir_ / "link.png");
    run_->on_loop([&] {
      run_->app().state<kite::AppletWindows>()->opened("applet-7", {app_dir_ / "a.kite", app_dir_});
      ASSERT_TRUE(run_->app().create_window({.label = "applet-7", .url = "asset://localhost/x", .visible = false}));
    });
  }
  static void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // GET of the raw path (as sent) with the token of `window`.
  httplib::Result get(const std::string& raw_path, const std::string& window) {
    return run_->client(false)->Get(raw_path + "?token=" + run_->window_token(window));
  }

  fs::path app_dir_;
};

TEST_F(BrowserAssets, FilesInsideTheScopeLoad) {
  for (const std::string window : {"main", "applet-7"}) {
    auto r = get("/__asset/" + encoded((app_dir_ / "pic.png").string()), window);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << window << ": " << r->body;
    EXPECT_EQ(r->body, "\x89PNG inside");
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "sandbox");
  }
  // The application's windows are bound by the file scope alone.
  auto r = get("/__asset/" + encoded((data_ / "outside.png").string()), "main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = get("/__asset/" + encoded((app_dir_ / "missing.png").string()), "main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(BrowserAssets, EscapesAndForbiddenFilesAreRefused) {
  const std::string dir = app_dir_.string();
  struct Case {
    std::string path;  // as sent
    std::string window;
    int status;
  };
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  for (const Case& c : std::vector<Case>{
           {"/__asset/" + encoded((data_ / "outside.png").string()), "applet-7", 403},
           {"/__asset/" + encoded(dir + "/../outside.png"), "applet-7", 403},
           {"/__asset/" + encoded(dir) + "/../outside.png", "applet-7", 403},
           {"/__asset/" + encoded(dir) + "%2F..%2Foutside.png", "applet-7", 403},
           {"/__asset/" + encoded(dir) + "%2F%2E%2E%2Foutside.png", "applet-7", 403},
           {"/__asset/" + encoded(dir + "/link.png"), "applet-7", 403},
           {"/__asset/" + encoded("pic.png"), "applet-7", 403},
           {"/__asset/" + encoded(home + "/.ssh/id_ed25519"), "main", 403},
       }) {
    auto r = get(c.path, c.window);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.window << " " << c.path << ": " << r->body;
    EXPECT_EQ(r->body.find("PNG outside"), std::string::npos) << c.path;  // the refusal names the path, never the bytes
  }
  // A NUL never reaches a file name.
  auto nul = get("/__asset/" + encoded(dir + "/pic.png") + "%00.txt", "main");
  ASSERT_TRUE(nul);
  EXPECT_GE(nul->status, 400);
  // Without a good token nothing is read.
  for (const std::string q : {"", "?token=wrong"}) {
    auto r = run_->client(false)->Get("/__asset/" + encoded(dir + "/pic.png") + q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << q;
  }
}

}  // namespace
}  // namespace orbitane::app
