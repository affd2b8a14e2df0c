// The interface's windows in browser mode: every kind of the page catalogue made from the options
// the interface sends (the desktop's own: desktop_shell_test.cpp), and the window records.
#include <gtest/gtest.h>

#include <thread>

#include "assembled_app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/bridge_client.hpp"
#include "window_cases.hpp"

namespace orbitane::app {
namespace {

using test_windows::catalogue_cases;
using test_windows::expect_config;

class BrowserModeWindows : public AssembledAppTest {};

TEST_F(BrowserModeWindows, EachCatalogueKindIsMadeExactlyAsAsked) {
  test::EventStream records(run_->backend().port(), run_->backend().token());
  for (const auto& [what, o] : catalogue_cases()) {
    ASSERT_EQ(call("plugin:webview|create_webview_window", {{"options", o}}), (Json{{"label", o["label"]}})) << what;
    auto w = run_->app().window(o["label"].get<std::string>());
    ASSERT_NE(w, nullptr) << what;
    expect_config(*w, o, what);
    auto at = w->outer_position();
    if (o.contains("x")) {
      EXPECT_EQ((Json{{"x", at->x}, {"y", at->y}}), (Json{{"x", o["x"]}, {"y", o["y"]}})) << what;
    }
    EXPECT_EQ(*w->theme(), o.contains("theme") ? std::optional<std::string>(o["theme"]) : std::nullopt) << what;
    // Its record, with the page address the harness or the desk opens.
    const std::string url = *run_->backend().window_url(w->label());
    EXPECT_TRUE(records.wait_for("{\"window\":{\"label\":" + to_compact(o["label"]) + ",\"state\":\"created\",\"url\":" +
                                 to_compact(Json(url)) + ",\"title\":" + to_compact(o["title"])))
        << what;
    ASSERT_TRUE(w->close()) << what;
  }
}

TEST_F(BrowserModeWindows, RecordsFollowEachWindowOnlyOnMainsStreams) {
  auto& backend = run_->backend();
  ASSERT_TRUE(run_->app().create_window({.label = "login", .url = "login.html", .title = "L", .width = 760, .height = 549, .visible = false}));
  test::EventStream mains(backend.port(), backend.token());
  test::EventStream trays(backend.port(), *backend.window_token("tray"));
  auto record = [](const std::string& label, const std::string& state) {
    return "{\"window\":{\"label\":\"" + label + "\",\"state\":\"" + state + "\"";
  };
  // On connecting: every open window, main's own included.
  for (const char* label : {"main", "tray", "login"}) EXPECT_TRUE(mains.wait_for(record(label, "created"))) << label;
  EXPECT_NE(mains.text().find("\"title\":\"L\",\"width\":760,\"height\":549,\"visible\":false"), std::string::npos) << mains.text();
  auto login = run_->app().window("login");
  ASSERT_TRUE(login->show());
  ASSERT_TRUE(login->show());  // no change, no record
  ASSERT_TRUE(login->set_size(340, 549));
  ASSERT_TRUE(login->hide());
  ASSERT_TRUE(login->close());
  EXPECT_TRUE(mains.wait_for(record("login", "closed") + "}}"));
  const std::string text = mains.text();
  const auto at = [&](const std::string& s) { return text.find(s); };
  EXPECT_LT(at(record("login", "shown")), at(record("login", "resized")));
  EXPECT_LT(at(record("login", "resized")), at(record("login", "hidden")));
  EXPECT_LT(at(record("login", "hidden")), at(record("login", "closed")));
  EXPECT_EQ(text.find(record("login", "shown")), text.rfind(record("login", "shown")));
  EXPECT_NE(text.find("\"width\":340"), std::string::npos);
  // Another window's page never sees records (they carry every window's token).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trays.text().find("\"window\""), std::string::npos) << trays.text();
  // The desk page is served at the printed address.
  auto desk = run_->client(false)->Get("/");
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->status, 200);
  EXPECT_NE(desk->body.find("figure.hidden"), std::string::npos);
}

}  // namespace
}  // namespace orbitane::app
