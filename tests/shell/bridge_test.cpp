#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/bridge_client.hpp"
#include "support/headless_app.hpp"

namespace orbitane::shell {
namespace {
using namespace std::chrono_literals;

AppConfig small_config() {
  AppConfig c;
  c.identifier = "test.orbitane";
  c.product_name = "Test";
  c.windows = {{.label = "main", .url = "index.html", .visible = false},
               {.label = "tray", .url = "tray.html", .visible = false}};
  auto assets = std::make_shared<AssetTable>();
  (*assets)["index.html"] = {"text/html", "<p>hi</p>"};
  c.assets = assets;
  return c;
}

// A handler with a few commands that show how calls travel.
struct Commands {
  std::promise<void> release_slow;
  std::shared_future<void> slow_gate = release_slow.get_future().share();

  InvokeHandler handler() {
    return [this](App& app, Invoke& inv) {
      const auto& name = inv.command;
      if (name == "echo") {
        Json args = std::get<Json>(inv.payload);
        inv.responder.answer(Json{{"args", args}, {"onLoop", app.on_main_thread()}, {"window", inv.window_label}});
        return true;
      }
      if (name == "bytes") {
        bool is_bytes = std::holds_alternative<BytesPayload>(inv.payload);
        inv.responder.answer(Json(is_bytes ? std::get<BytesPayload>(inv.payload).bytes : "json"));
        return true;
      }
      if (name == "fail") {
        inv.responder.answer(fail_text("这是错误"));
        return true;
      }
      if (name == "slow" || name == "quick") {
        app.runtime().spawn([this, name, r = inv.responder] {
          if (name == "slow") slow_gate.wait();
          r.answer(Json(name));
        });
        return true;
      }
      if (name == "progress") {
        auto ch = app.channel(std::get<Json>(inv.payload).value("onProgress", Json()));
        if (!ch) {
          inv.responder.answer(fail_text(ch.error()));
          return true;
        }
        app.runtime().spawn([ch = *ch, r = inv.responder] {
          bool ok = ch->send("starting") && ch->send("downloading:50");
          r.answer(Json(ok ? "done" : std::string(kStopped)));
        });
        return true;
      }
      if (name == "forget") return true;  // takes the call and drops it
      return false;
    };
  }
};

TEST(Bridge, RefusesCallsWithoutTheToken) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());
  for (auto headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
                       httplib::Headers{{"Authorization", "Bearer " + run.backend().token() + "x"}},
                       httplib::Headers{{"Authorization", run.backend().token()}}}) {
    auto c = run.client(false);
    auto r = c->Post("/ipc/echo", headers, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    auto e = c->Get("/events", headers);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 401);
  }
  // Pages themselves are served without it; they carry the token in their address.
  auto page = run.client(false)->Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>hi</p>");
}

TEST(Bridge, AnswersResultsErrorsAndUnknownNames) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());

  auto r = run.call("echo", R"({"a":1,"b":"x"})", "tray");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"args":{"a":1,"b":"x"},"onLoop":true,"window":"tray"})");

  // The tray's token names the tray, whatever window a header claims.
  r = run.client(false)->Post("/ipc/echo",
                              {{"Authorization", "Bearer " + run.window_token("tray")}, {"X-Orbitane-Window", "main"}},
                              "{}", "application/json");
  EXPECT_EQ(r->body, R"({"args":{},"onLoop":true,"window":"tray"})");
  EXPECT_NE(run.window_token("tray"), run.backend().token());

  r = run.call("nope");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Command nope not found");

  r = run.call("fail");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "这是错误");

  r = run.call("echo", "{not json");
  EXPECT_EQ(r->status, 400);

  r = run.client()->Post("/ipc/bytes", std::string("\x01\x02", 2), "application/octet-stream");
  EXPECT_EQ(r->body, "\"\\u0001\\u0002\"");

  // A handler that drops the call still answers the page.
  r = run.call("forget");
  EXPECT_EQ(r->status, 400);
}

TEST(Bridge, TaskCommandsRunConcurrently) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());
  auto slow = std::async(std::launch::async, [&] { return run.call("slow")->body; });
  std::this_thread::sleep_for(50ms);  // let the slow one start first
  EXPECT_EQ(run.call("quick")->body, "\"quick\"");
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  cmds.release_slow.set_value();
  EXPECT_EQ(slow.get(), "\"slow\"");
}

TEST(Bridge, AccessCheckRefusesBeforeTheHandler) {
  Commands cmds;
  std::atomic<int> reached{0};
  AppBuilder b;
  b.invoke_handler([&](App& a, Invoke& inv) { reached++; return cmds.handler()(a, inv); });
  b.access_check([](const Invoke& inv) -> std::optional<std::string> {
    if (inv.window_label == "applet-x") return "Command " + inv.command + " not allowed by ACL";
    return std::nullopt;
  });
  test::RunningApp run(std::move(b), small_config());
  auto r = run.call("echo", "{}", "applet-x");
  EXPECT_EQ(r->body, "Command echo not allowed by ACL");
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(run.call("echo")->status, 200);
}

TEST(Bridge, EventsAndChannelsTravelOverTheStream) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());
  test::EventStream reader(run.backend().port(), run.backend().token());
  reader.wait_for("{\"stream\":");
  auto hello = reader.text();
  ASSERT_NE(hello.find("data: {\"stream\":1}"), std::string::npos) << hello;

  run.app().emit("auto-run-flow", "flow-1");
  reader.wait_for("auto-run-flow");
  auto text = reader.text();
  EXPECT_NE(text.find(R"(data: {"event":"auto-run-flow","payload":"flow-1"})"), std::string::npos) << text;
  // A record keeps its declared key order on the wire.
  OrderedJson record = OrderedJson::object();
  record["id"] = "d1";
  record["downloaded"] = 5;
  record["total"] = nullptr;
  run.app().emit_ordered("download_progress", record);
  reader.wait_for("download_progress");
  text = reader.text();
  EXPECT_NE(text.find(R"(data: {"event":"download_progress","payload":{"id":"d1","downloaded":5,"total":null}})"),
            std::string::npos)
      << text;

  auto r = run.call("progress", R"({"onProgress":"__CHANNEL__:1:7"})");
  EXPECT_EQ(r->body, "\"done\"");
  reader.wait_for("downloading:50");
  text = reader.text();
  EXPECT_NE(text.find(R"({"channel":"__CHANNEL__:1:7","message":"starting"})"), std::string::npos) << text;

  // A channel whose page stream is gone stops the job.
  r = run.call("progress", R"({"onProgress":"__CHANNEL__:99:1"})");
  EXPECT_EQ(r->body, "\"Stopped\"");
  r = run.call("progress", R"({"onProgress":42})");
  EXPECT_EQ(r->body, "invalid channel reference");
}

// Exit must not wait for a job that only stops once its page is gone: the pages are let go first.
TEST(Bridge, ExitStopsJobsReportingToTheirPage) {
  AppBuilder b;
  b.invoke_handler([](App& app, Invoke& inv) {
    auto ch = app.channel(std::get<Json>(inv.payload).value("onProgress", Json()));
    app.runtime().spawn([ch = *ch, r = inv.responder] {
      // Gives up after about ten seconds, which an exit must not take.
      for (int i = 0; i < 10000; ++i) {
        if (!ch->send("tick")) return r.answer(fail_text(std::string(kStopped)));
        std::this_thread::sleep_for(1ms);
      }
      r.answer(Json("gave up"));
    });
    return true;
  });
  test::RunningApp run(std::move(b), small_config());
  test::EventStream reader(run.backend().port(), run.backend().token());
  reader.wait_for("{\"stream\":");
  auto job = std::async(std::launch::async, [&] { return run.call("job", R"({"onProgress":"__CHANNEL__:1:1"})"); });
  reader.wait_for("tick");
  auto t0 = std::chrono::steady_clock::now();
  run.app().exit(0);
  EXPECT_EQ(run.join(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the job's ten seconds
  EXPECT_FALSE(run.app().abandoned_work());             // the job saw its page go and ended
  // The page's call went with the bridge.
  auto r = job.get();
  EXPECT_FALSE(r && r->status == 200);
}

TEST(App, StartupWindowsStatesAndExit) {
  std::vector<std::string> events;
  std::thread::id setup_thread, exit_thread;
  AppBuilder b;
  b.plugin({"log-less", {{"x", 1}}}).plugin({"second"});
  b.setup([&](App& app) -> Status {
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.window("main"));
    EXPECT_TRUE(app.window("tray"));
    EXPECT_FALSE(*app.window("main")->is_visible());
    EXPECT_TRUE(app.manage(std::make_shared<int>(5)));
    EXPECT_FALSE(app.manage(std::make_shared<int>(6)));  // one value per type
    return {};
  });
  test::RunningApp run(std::move(b), small_config(), [&](App&, RunEvent e) {
    if (e == RunEvent::exit) exit_thread = std::this_thread::get_id();
    events.push_back(e == RunEvent::ready ? "ready" : e == RunEvent::exit ? "exit" : "exit_requested");
  });
  EXPECT_EQ(*run.app().state<int>(), 5);
  EXPECT_EQ(run.app().state<double>(), nullptr);
  ASSERT_EQ(run.app().plugins().size(), 2u);
  EXPECT_EQ(run.app().plugins()[0].kind, "log-less");
  EXPECT_FALSE(run.app().create_window({.label = "main"}).has_value());
  EXPECT_TRUE(run.app().create_window({.label = "applet-1"}).has_value());

  run.app().exit(3);
  run.app().exit(4);  // later requests are ignored
  EXPECT_EQ(run.join(), 3);
  EXPECT_EQ(setup_thread, exit_thread);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit_requested", "exit"}));
}

// A page call the loop never ran is answered when the run ends, not when the app is destroyed:
// the bridge waits for that answer while it shuts down.
TEST(App, CallsLeftOnTheLoopAtExitAreAnswered) {
  auto answers = std::make_shared<std::vector<Result<Answer>>>();
  auto direct_call = [answers](App& app) {
    app.invoke(Invoke{"echo", Json::object(), "main", "", Responder([answers](Result<Answer> r) { answers->push_back(std::move(r)); })});
  };
  Commands cmds;
  AppBuilder b;
  b.invoke_handler([&](App& app, Invoke& inv) {
    if (inv.command == "exit-then-call") {
      app.exit(0);
      direct_call(app);  // queued behind the exit
      inv.responder.answer(Json("bye"));
      return true;
    }
    return cmds.handler()(app, inv);
  });
  test::RunningApp run(std::move(b), small_config());
  EXPECT_EQ(run.call("exit-then-call")->body, "\"bye\"");
  EXPECT_EQ(run.join(), 0);
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_FALSE(answers->front().has_value());

  // Handed in after the run: answered at once.
  direct_call(run.app());
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_FALSE(answers->back().has_value());
}

TEST(App, FailingSetupEndsTheRunWithoutServingCommands) {
  std::atomic<int> handled{0};
  AppBuilder b;
  b.setup([](App&) -> Status { return fail_text("tray icon unavailable"); });
  b.invoke_handler([&](App&, Invoke&) { handled++; return false; });
  auto backend = std::make_unique<HeadlessBackend>(HeadlessOptions{.announce = false, .handle_signals = false});
  b.backend(std::move(backend));
  auto app = b.build(small_config());
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->run({}), 1);
  EXPECT_EQ(handled, 0);
}

TEST(App, AppDestroyedRightAfterItsBuildEnds) {
  // The bridge's server loop may not have begun yet when the app goes.
  for (int i = 0; i < 20; ++i) {
    AppBuilder b;
    b.backend(std::make_unique<HeadlessBackend>(HeadlessOptions{.announce = false, .handle_signals = false}));
    auto app = b.build(small_config());
    ASSERT_TRUE(app);
  }
}

TEST(Window, RecordsOperationsAndInjectedFailures) {
  HeadlessWindow w({.label = "main", .visible = false}, 1);
  w.inject_failure("show", "refused");
  EXPECT_FALSE(w.show().has_value());
  EXPECT_TRUE(w.set_focus().has_value());
  EXPECT_TRUE(w.set_position(-5, 7).has_value());
  EXPECT_FALSE(w.visible());
  EXPECT_TRUE(w.focused());
  EXPECT_EQ(w.position(), (std::pair<int, int>{-5, 7}));
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"show", "set_focus", "set_position"}));
  EXPECT_TRUE(w.close().has_value());
  EXPECT_FALSE(w.show().has_value());
}

}  // namespace
}  // namespace orbitane::shell
