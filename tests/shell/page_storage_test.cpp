// Browser mode's copy of the pages' local storage: batches kept whole or not at all (also when the
// process is killed mid-write), the limit, and how the bridge takes batches and hands the items
// to the application's pages only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/headless/page_storage.hpp"
#include "support/headless_app.hpp"
#include "support/killed_child.hpp"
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
  ASSERT_TRUE(test::kill_when_ready([&](const std::function<void()>& ready) {
    auto s = PageStorage::open(file);
    if (!s) return;
    for (int i = 0;; ++i) {
      const std::string v = std::to_string(i) + std::string(2000, 'v');
      if (!(*s)->apply(Json{{"set", {{"a", v}, {"b", v}}}})) return;
      if (i == 20) ready();
    }
  }));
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
  // A plain connection to the bridge, for requests no client library sends.
  int connect_raw() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(run_->backend().port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The items the application's pages start from now.
  Json kept() {
    constexpr std::string_view open = R"(<script type="application/json" id="__orbitane_storage">)";
    const std::string body = page("?token=" + run_->backend().token());
    const auto at = body.find(open);
    if (at == std::string::npos) return "(no element)";
    const auto from = at + open.size();
    return Json::parse(body.substr(from, body.find("</script>", from) - from));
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

// Many pages writing at once, more than the blocking pool has threads: every batch is kept whole.
TEST_F(BridgeStorage, ABurstOfWritersLosesAndMixesNothing) {
  const std::string token = run_->backend().token();
  std::vector<int> status(96, 0);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < status.size(); ++i) {
    writers.emplace_back([&, i] {
      const std::string v = std::to_string(i) + std::string(500, 'v');
      auto r = post(token, Json{{"set", {{"own" + std::to_string(i), v}, {"a", v}, {"b", v}}}}.dump());
      status[i] = r ? r->status : -1;
    });
  }
  for (auto& t : writers) t.join();
  for (std::size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i], 204) << i;
  const Json items = kept();
  ASSERT_TRUE(items.is_object()) << items;
  EXPECT_EQ(items.size(), status.size() + 2);
  for (std::size_t i = 0; i < status.size(); ++i)
    EXPECT_EQ(items.value("own" + std::to_string(i), ""), std::to_string(i) + std::string(500, 'v')) << i;
  EXPECT_EQ(items["a"], items["b"]);  // both from the same batch
}

// What a hostile page may send: refused with a reason, nothing of it kept, the bridge answering on.
TEST_F(BridgeStorage, HostileBatchesAreRefusedWhole) {
  const std::string token = run_->backend().token();
  ASSERT_EQ(post(token, R"({"set":{"kept":"1"}})")->status, 204);
  const std::string deep = "{\"set\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& body : {deep, std::string("{\"set\":{\"k\xff\":\"v\"}}"), std::string("{\"set\":{\"k\":\"\xc3(\"}}"),
                                  std::string("{\"set\":{\"k\":\"v\"}"),
                                  Json{{"set", {{"big", std::string(17 << 20, 'x')}}}}.dump()}) {
    auto r = post(token, body);
    ASSERT_TRUE(r) << body.substr(0, 40);
    EXPECT_EQ(r->status, 400) << body.substr(0, 40) << ": " << r->body;
  }
  // A body past the bridge's limit is refused from its head, none of it read.
  const int fd = connect_raw();
  ASSERT_GE(fd, 0);
  const std::string head = "POST /__storage HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(65 << 20) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char answer[64] = {};
  ASSERT_GT(::recv(fd, answer, sizeof answer - 1, 0), 12);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 413")) << answer;
  ::close(fd);
  // A NUL inside a text is a character like another, kept and handed back.
  ASSERT_EQ(post(token, R"({"set":{"n\u0000k":"v\u0000w"}})")->status, 204);
  EXPECT_EQ(kept(), (Json{{"kept", "1"}, {std::string("n\0k", 3), std::string("v\0w", 3)}}));
}

// A body that trickles in holds its own exchange alone.
TEST_F(BridgeStorage, ASlowBodyHoldsNobodyElse) {
  const int fd = connect_raw();
  ASSERT_GE(fd, 0);
  const std::string head = "POST /__storage HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + run_->backend().token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"set\":{";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  auto r = post(run_->backend().token(), R"({"set":{"other":"1"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(kept(), (Json{{"other", "1"}}));
  ::close(fd);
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
