// Windows' own tokens through the real bridge: the token names the calling window and its page's
// origin, whatever the request's other headers claim.
#include <gtest/gtest.h>

#include "assembled_app.hpp"

namespace orbitane::app {
namespace {

// A status of -1 means that no HTTP answer came at all; `body` then holds the transport error, so
// a failed comparison shows the reason.
struct Answer {
  int status = 0;
  std::string body;
};

class WindowTokens : public AssembledAppTest {
 protected:
  // An empty `origin` sends no Origin header, which is a different case from sending the text
  // `null`. `extra` is taken by value because the token and the origin are added to it.
  Answer post(const std::string& key, const std::string& token, const std::string& origin = {},
              const std::string& body = "{}", httplib::Headers extra = {}) {
    auto c = run_->client(false);
    extra.emplace("Authorization", "Bearer " + token);
    if (!origin.empty()) extra.emplace("Origin", origin);
    auto r = c->Post(("/ipc/" + key).c_str(), extra, body, "application/json");
    if (!r) return {-1, httplib::to_string(r.error())};
    return {r->status, r->body};
  }
  std::string own() const { return run_->backend().own_origin(); }
  std::string main_token() const { return run_->backend().token(); }
  std::string open_applet(const std::string& label) {
    auto w = run_->app().create_window({.label = label, .url = "asset://localhost/home/u/notes/index.html"});
    EXPECT_TRUE(w) << w.error();
    return run_->backend().window_token(label).value_or("");
  }
};

// The statuses separate the stages of a request. 401 means the token is unknown, 403 that the
// token is known but the origin does not fit its window, and 400 with an ACL text that this window
// may not use the command.
TEST_F(WindowTokens, TheTokenAloneSaysWhichWindowCalls) {
  const std::string applet = open_applet("applet-1");
  ASSERT_FALSE(applet.empty());
  EXPECT_NE(applet, main_token());
  const std::string asset = "asset://localhost";
  const std::string refused = "Command plugin:event|listen not allowed by ACL";
  struct Case {
    std::string key, token, origin;
    httplib::Headers extra;
    int status;
    std::string body;
  };
  // The body sent is `{}`, so an answer about a missing key means that the command was permitted
  // and got as far as reading its arguments. `greet` from a foreign origin gives 403 and no
  // missing key, which places the origin check before the arguments.
  const Case cases[] = {
      {"write_applet_html", applet, asset, {}, 400, "command write_applet_html missing required key path"},
      {"write_applet_html", applet, "", {}, 400, "command write_applet_html missing required key path"},
      {"plugin:event|listen", applet, asset, {}, 400, refused},
      // Claims in other headers change nothing.
      {"plugin:event|listen", applet, asset, {{"X-Orbitane-Window", "main"}}, 400, refused},
      {"fs_crud_read", applet, asset, {{"X-Orbitane-Window", "main"}}, 400, "Command fs_crud_read not allowed by ACL"},
      // A token is good only from its own page's origin.
      {"plugin:event|listen", applet, own(), {}, 403, "origin not allowed for this window"},
      {"write_applet_html", main_token(), asset, {}, 403, "origin not allowed for this window"},
      {"greet", main_token(), "https://evil.example", {}, 403, "origin not allowed for this window"},
      {"greet", main_token(), "null", {}, 403, "origin not allowed for this window"},
      {"plugin:app|version", main_token(), own(), {}, 200, "\"1.1.4\""},
      {"plugin:app|version", main_token(), "", {}, 200, "\"1.1.4\""},
      {"plugin:image|new", main_token(), "", {}, 400, "command plugin:image|new missing required key rgba"},
      {"plugin:fs", main_token(), "", {}, 400, "Command plugin:fs not allowed by ACL"},
      {"greet", main_token() + "x", "", {}, 401, "unauthorized"},
      {"greet", applet.substr(0, applet.size() - 1), "", {}, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    Answer a = post(c.key, c.token, c.origin, "{}", c.extra);
    EXPECT_EQ(a.status, c.status) << c.key << " from " << c.origin;
    EXPECT_EQ(a.body, c.body) << c.key << " from " << c.origin;
  }
  // The event stream is refused on the same grounds.
  auto c = run_->client(false);
  // The applet's token is genuine, so this is 403 and not 401: it is the application's own origin
  // that does not belong to that window.
  auto events = c->Get("/events", {{"Authorization", "Bearer " + applet}, {"Origin", own()}});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

TEST_F(WindowTokens, EachWindowHasItsOwnAddressAndAClosedWindowsTokenStopsWorking) {
  auto url = run_->backend().window_url("tray");
  ASSERT_TRUE(url);
  const std::string tray = run_->backend().window_token("tray").value_or("");
  // The address is the page's own URL with the token and the label added as a query, so a page can
  // learn both from its location.
  EXPECT_EQ(*url, own() + "/tray.html?token=" + tray + "&window=tray");
  EXPECT_NE(tray, main_token());
  EXPECT_EQ(post("greet", tray, "", R"({"name":"t"})").status, 200);
  // A label without a window has no address.
  EXPECT_FALSE(run_->backend().window_url("applet-9"));

  const std::string first = open_applet("applet-2");
  EXPECT_EQ(*run_->backend().window_url("applet-2"),
            "asset://localhost/home/u/notes/index.html?token=" + first + "&window=applet-2");
  ASSERT_TRUE(run_->app().window("applet-2")->close());
  // Closing alone ends the token; the window has not yet been removed from the application at this
  // point.
  EXPECT_EQ(post("write_applet_html", first, "asset://localhost").status, 401);
  run_->app().remove_window("applet-2");
  const std::string second = open_applet("applet-2");
  // A reopened label gets a new token. If the old one were reused, a page left over from the
  // closed window could act as the new window.
  EXPECT_NE(first, second);
  EXPECT_EQ(post("write_applet_html", first, "asset://localhost").status, 401);
  // 400 is the success case here: the new token is accepted and only the required `path` is
  // missing, while the old token one line above still gives 401.
  EXPECT_EQ(post("write_applet_html", second, "asset://localhost").status, 400);
}

}  // namespace
}  // namespace orbitane::app
