// Browser mode's copy of the pages' local storage: batches kept whole or not at all (also when the
// process is killed mid-write), the limit, and how the bridge takes batches and hands the items
// to the application's pages only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/headless/page_storage.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::shell {
namespace {

Json items_of(const PageStorage& s) { return Json::parse(s.snapshot()); }

TEST(PageStorage, BatchesApplyInOrderAndSurviveAReopen) {
  test::TempDir dir;
  const auto file = dir / "sub" / "page_storage.sqlite";
  {
    auto s = PageStorage::open(file);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(items_of(**s), Json::object());
    ASSERT_TRUE((*s)->apply(Json{{"set", {{"theme", "dark"}, {"onboarded", "1"}, {"gone", "x"}}}}));
    // clear, then removals, then sets: a page's "clear(); setItem(a)" keeps a alone.
    ASSERT_TRUE((*s)->apply(Json{{"remove", {"gone"}}, {"set", {{"theme", "light"}}}}));
    ASSERT_TRUE((*s)->apply(Json::object()));
  }
  auto s = PageStorage::open(file);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(items_of(**s), (Json{{"onboarded", "1"}, {"theme", "light"}}));
  ASSERT_TRUE((*s)->apply(Json{{"clear", true}, {"set", {{"k\u0000nul", "v<\"\\\u00e9"}}}}));
  EXPECT_EQ(items_of(**s), (Json{{"k\u0000nul", "v<\"\\\u00e9"}}));
  EXPECT_EQ(items_of(**PageStorage::open(file)), (Json{{"k\u0000nul", "v<\"\\\u00e9"}}));
}

TEST(PageStorage, RefusesOtherShapesAndWhatWouldPassTheLimit) {
  test::TempDir dir;
  auto s = PageStorage::open(dir / "s.sqlite", 32);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->apply(Json{{"set", {{"a", "1234"}}}}));
  for (const Json& bad : {Json::array(), Json("set"), Json{{"set", {{"a", 1}}}}, Json{{"set", Json::array({"a"})}},
                          Json{{"remove", {1}}}, Json{{"remove", "a"}}, Json{{"clear", 1}}, Json{{"other", true}},
                          Json{{"set", {{"b", nullptr}}}}}) {
    EXPECT_EQ((*s)->apply(bad).error(), "invalid storage batch") << bad.dump();
  }
  // Over the limit: nothing of the batch is kept, the removal neither.
  EXPECT_EQ((*s)->apply(Json{{"remove", {"a"}}, {"set", {{"big", std::string(40, 'x')}}}}).error(), "storage quota exceeded");
  EXPECT_EQ(items_of(**s), (Json{{"a", "1234"}}));
  // A batch that frees room first fits.
  ASSERT_TRUE((*s)->apply(Json{{"clear", true}, {"set", {{"big", std::string(28, 'x')}}}}));
  EXPECT_EQ(items_of(**PageStorage::open(dir / "s.sqlite", 32)), (Json{{"big", std::string(28, 'x')}}));
}

// A child writes batches that each set two keys to the same number and is killed at some point:
// the file opens, and both keys name the same batch.
TEST(PageStorage, AKilledWriterLeavesWholeBatches) {
  test::TempDir dir;
  const auto file = dir / "s.sqlite";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto s = PageStorage::open(file);
    if (!s) ::_exit(2);
    for (int i = 0;; ++i) {
      const std::string v = std::to_string(i) + std::string(2000, 'v');
      if (!(*s)->apply(Json{{"set", {{"a", v}, {"b", v}}}})) ::_exit(3);
      if (i == 20) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto s = PageStorage::open(file);
  ASSERT_TRUE(s) << s.error();
  const Json items = items_of(**s);
  ASSERT_TRUE(items.contains("a"));
  EXPECT_EQ(items["a"], items["b"]);
  EXPECT_GE(std::stoi(items["a"].get<std::string>()), 20);
}

AppConfig pages_config() {
  AppConfig c;
  c.identifier = "test.orbitane";
  c.product_name = "Test";
  c.windows = {{.label = "main", .url = "index.html", .visible = false}};
  auto assets = std::make_shared<AssetTable>();
  (*assets)["index.html"] = {"text/html", "<html><head><title>t</title><script src=\"/a.js\"></script></head></html>"};
  c.assets = assets;
  c.init_scripts = {"window.first = 1;"};
  return c;
}

class BridgeStorage : public ::testing::Test {
 protected:
  BridgeStorage() {
    HeadlessOptions o;
    o.page_storage = true;
    o.page_storage_file = dir_ / "page_storage.sqlite";
    run_ = std::make_unique<test::RunningApp>(AppBuilder{}, pages_config(), RunEventHandler{}, o);
  }
  httplib::Result post(const std::string& token, const std::string& body) {
    return run_->client(false)->Post("/__storage", {{"Authorization", "Bearer " + token}}, body, "application/json");
  }
  std::string page(const std::string& query) {
    auto r = run_->client(false)->Get("/index.html" + query);
    return r ? r->body : "(no answer)";
  }

  test::TempDir dir_;
  std::unique_ptr<test::RunningApp> run_;
};

TEST_F(BridgeStorage, PagesWithTheirTokenStartFromTheKeptItems) {
  const std::string token = run_->backend().token();
  auto r = post(token, R"({"set":{"theme":"dark","x":"</script><b>"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  const std::string body = page("?token=" + token + "&window=main");
  const std::string element = R"(<script type="application/json" id="__orbitane_storage">{"theme":"dark","x":"\u003c/script>\u003cb>"}</script>)";
  // After the page's head, ahead of the global API scripts, which come ahead of the page's own.
  EXPECT_NE(body.find("<title>t</title>" + element + "<script>window.first = 1;</script><script src=\"/a.js\">"), std::string::npos) << body;
  // Without the token (any local program can ask), or with a wrong one, the page comes plain.
  for (const std::string q : {"", "?token=wrong", "?window=main"}) {
    const std::string plain = page(q);
    EXPECT_EQ(plain.find("__orbitane_storage"), std::string::npos) << q;
    EXPECT_NE(plain.find("window.first"), std::string::npos) << q;
  }
  // A batch that is not one is refused with its reason, and without a good token not read at all.
  r = post(token, R"({"set":{"a":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "invalid storage batch");
  r = post("wrong", R"({"set":{"a":"1"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto get = run_->client(true)->Get("/__storage");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(BridgeStorage, AMiniAppsPagesKeepNothingHere) {
  std::string token;
  run_->on_loop([&] {
    auto w = run_->app().create_window({.label = "applet-1", .url = "asset://localhost/%2Ftmp%2Fa%2Findex.html", .visible = false});
    ASSERT_TRUE(w);
    token = *run_->backend().window_token("applet-1");
  });
  auto r = run_->client(false)->Post("/__storage", {{"Authorization", "Bearer " + token}, {"Origin", "asset://localhost"}},
                                     R"({"set":{"a":"1"}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(page("?token=" + token).find("__orbitane_storage"), std::string::npos);
}

}  // namespace
}  // namespace orbitane::shell
