/*
 * Drives the bridge and the app's run from outside, with real HTTP requests, event streams and
 * WebSockets on a local port. A call passes the token check, then the access check, then a
 * handler, which answers through its responder at once or from a spawned task; the answer returns
 * on the same request, on the page's event stream or on its socket. Most bridge tests share the
 * handler in Commands, whose answers show which thread and window a call had. The last tests cover
 * startup, exit codes, calls left over at exit and the headless window's records.
 */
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

// Two hidden windows but only one page: tray.html has no asset here, so a test that fetches it
// must add it first.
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
  // Opens the gate for "slow" calls. A test that makes one must set this value, or the task waits
  // on and the call gets no answer.
  std::promise<void> release_slow;
  // Initialised from release_slow, so it must be declared after it. get_future() may be called
  // only once per promise; the shared future lets any number of tasks wait on it.
  std::shared_future<void> slow_gate = release_slow.get_future().share();

  // The returned handler and its tasks keep a pointer to this object, so it must outlive the app.
  // The tests declare it before the RunningApp, which is then destroyed first. Returning true
  // takes the call; returning false leaves the name unknown.
  InvokeHandler handler() {
    return [this](App& app, Invoke& inv) {
      const auto& name = inv.command;
      if (name == "echo") {
        // std::get throws when the payload holds the other alternative, so "echo" is only for JSON
        // bodies, as "raw" is only for bytes.
        Json args = std::get<Json>(inv.payload);
        inv.responder.answer(Json{{"args", args}, {"onLoop", app.on_main_thread()}, {"window", inv.window_label}});
        return true;
      }
      if (name == "bytes") {
        // Reports which alternative the bridge chose for the body: the bytes themselves, or the
        // word "json" for any other payload.
        bool is_bytes = std::holds_alternative<BytesPayload>(inv.payload);
        inv.responder.answer(Json(is_bytes ? std::get<BytesPayload>(inv.payload).bytes : "json"));
        return true;
      }
      if (name == "raw") {
        // The added "!" proves that the reply came from the handler and is not the request sent
        // back.
        inv.responder.answer(Answer(Bytes{std::get<BytesPayload>(inv.payload).bytes + "!"}));
        return true;
      }
      if (name == "fail") {
        inv.responder.answer(fail_text("这是错误"));
        return true;
      }
      if (name == "slow" || name == "quick") {
        // Waiting in the handler itself would block the loop, and "quick" could then never
        // overtake "slow". The task runs after the handler may have returned, so it copies the
        // name and the responder instead of referring to inv.
        app.runtime().spawn([this, name, r = inv.responder] {
          if (name == "slow") slow_gate.wait();
          r.answer(Json(name));
        });
        return true;
      }
      if (name == "progress") {
        // A missing onProgress becomes null and is refused like any bad reference. The window
        // label goes along so that channel() can refuse a stream that another window opened.
        auto ch = app.channel(std::get<Json>(inv.payload).value("onProgress", Json()), inv.window_label);
        if (!ch) {
          inv.responder.answer(fail_text(ch.error()));
          return true;
        }
        app.runtime().spawn([ch = *ch, r = inv.responder] {
          // The && stops at the first failed send, so a job whose page is gone sends nothing more
          // and answers with kStopped.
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
  // Four near misses: no header, a wrong token, the right token with one character too many, and
  // the right token without the Bearer scheme. The third would pass a comparison that looked only
  // at the token's length.
  for (auto headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
                       httplib::Headers{{"Authorization", "Bearer " + run.backend().token() + "x"}},
                       httplib::Headers{{"Authorization", run.backend().token()}}}) {
    auto c = run.client(false);
    auto r = c->Post("/ipc/echo", headers, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // The event stream is held to the same check, since it would otherwise hand a window's events
    // to whoever connects.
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

TEST(Bridge, PagesCarryThePolicyTheirSourceListsForThem) {
  AppConfig c = small_config();
  // static_pointer_cast checks nothing at run time, so it must name the type small_config()
  // stored. The table is reached through a pointer to const, hence the copy before entries are
  // added.
  auto assets = std::make_shared<AssetTable>(*std::static_pointer_cast<const AssetTable>(c.assets));
  (*assets)["tray.html"] = {"text/html", "<p>tray</p>"};
  (*assets)["__policy.json"] = {"application/json", R"({"/index.html": "script-src 'self'; object-src 'none'"})"};
  c.assets = assets;
  test::RunningApp run(AppBuilder{}, std::move(c));
  auto page = run.client(false)->Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "script-src 'self'; object-src 'none'");
  auto other = run.client(false)->Get("/tray.html");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  // The policy table names only /index.html. A page without an entry gets no header at all,
  // neither an empty one nor another page's policy.
  EXPECT_FALSE(other->has_header("Content-Security-Policy"));
}

TEST(Bridge, AnswersResultsErrorsAndUnknownNames) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());

  auto r = run.call("echo", R"({"a":1,"b":"x"})", "tray");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // onLoop is true because a plain invoke handler runs on the app's main thread, even though the
  // request arrived on a server thread.
  EXPECT_EQ(r->body, R"({"args":{"a":1,"b":"x"},"onLoop":true,"window":"tray"})");

  // The tray's token names the tray, whatever window a header claims.
  r = run.client(false)->Post("/ipc/echo",
                              {{"Authorization", "Bearer " + run.window_token("tray")}, {"X-Orbitane-Window", "main"}},
                              "{}", "application/json");
  EXPECT_EQ(r->body, R"({"args":{},"onLoop":true,"window":"tray"})");
  EXPECT_NE(run.window_token("tray"), run.backend().token());

  // The handler returns false for this name, and the bridge turns that into the error text.
  r = run.call("nope");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Command nope not found");

  r = run.call("fail");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "这是错误");

  // The body must parse before a handler sees it; only the status is checked, not the parser's
  // wording.
  r = run.call("echo", "{not json");
  EXPECT_EQ(r->status, 400);

  r = run.client()->Post("/ipc/bytes", std::string("\x01\x02", 2), "application/octet-stream");
  // The octet-stream body reached the handler as bytes, but the answer is a JSON string, so the
  // two control characters come back escaped inside quotes.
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
  // run.call() blocks until the answer comes, so the slow call needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] { return run.call("slow")->body; });
  std::this_thread::sleep_for(50ms);  // let the slow one start first
  EXPECT_EQ(run.call("quick")->body, "\"quick\"");
  // A wait of zero only polls: timeout means the slow call is still open although the quick one
  // has been answered.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  // The checks above are EXPECTs, so a failed one does not return before this line. The future
  // from std::async blocks in its destructor until its thread ends, and that thread needs the gate
  // open.
  cmds.release_slow.set_value();
  EXPECT_EQ(slow.get(), "\"slow\"");
}

// A call the off-loop handler takes goes past a busy loop, but never past a call made before it
// that still waits for the loop; answers from the pools, large ones too, reach plain HTTP callers.
TEST(Bridge, CallsForThePoolsGoPastABusyLoopButNotPastAnEarlierCall) {
  // Two handlers know "quick", and the answer tells which one ran: "past the loop" comes from the
  // off-loop handler, "quick" from the one on the loop.
  Commands cmds;
  std::atomic<int> quick_checked{0};
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  b.off_loop_handler([](App& app, Invoke& inv) {
    if (inv.command != "quick" && inv.command != "big") return false;
    // Whether the call is "big" is worked out at capture time, because inv may be gone when the
    // task runs.
    app.runtime().spawn([r = inv.responder, big = inv.command == "big"] {
      r.answer(Json(big ? std::string(3 << 20, 'x') : "past the loop"));
    });
    return true;
  });
  // Counts the "quick" calls that have reached the check, which gives the test a way to know that
  // a call has arrived before it is answered.
  b.access_check([&](const Invoke& inv) -> std::optional<std::string> {
    if (inv.command == "quick") ++quick_checked;
    return std::nullopt;
  });
  test::RunningApp run(std::move(b), small_config());
  const std::string big = run.call("big")->body;
  // 3 << 20 is 3145728 characters; the two quotes of the JSON string make it 3145730.
  EXPECT_EQ(big.size(), (3u << 20) + 2);
  EXPECT_EQ(run.call("quick")->body, "\"past the loop\"");

  // Declared after run, so when a failed ASSERT returns early this is destroyed first. Its broken
  // promise makes the gate ready, and the loop is free again before run shuts down.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  run.app().run_on_main([&held, gate] {
    held.set_value();
    gate.wait();
  });
  // Without this wait the loop might still be idle when b1 is sent, and the answer would prove
  // nothing about a busy one.
  held.get_future().wait();
  test::RawConnection ws(run.backend().port());
  ASSERT_TRUE(ws.send(test::upgrade_request("/ws?token=" + run.window_token("tray"), {{"Origin", run.backend().own_origin()}})));
  ASSERT_EQ(ws.read_reply().status, 101);
  ASSERT_TRUE(ws.read_text_with("{\"stream\":"));
  ASSERT_TRUE(ws.send(test::client_frame(0x81, R"({"call":"b1","cmd":"quick"})")));
  EXPECT_EQ(ws.read_text_with(R"("call":"b1")"), R"({"call":"b1","result":"past the loop"})");
  // Behind a call that waits for the loop (the same socket keeps their order), the next waits too.
  ASSERT_TRUE(ws.send(test::client_frame(0x81, R"({"call":"b2","cmd":"echo"})") +
                      test::client_frame(0x81, R"({"call":"b3","cmd":"quick"})")));
  while (quick_checked < 3) std::this_thread::yield();
  release.set_value();
  EXPECT_EQ(ws.read_text_with(R"("call":"b3")"), R"({"call":"b3","result":"quick"})");
}

TEST(Bridge, AccessCheckRefusesBeforeTheHandler) {
  Commands cmds;
  std::atomic<int> reached{0};
  AppBuilder b;
  // Counts before passing the call on, so a count of zero shows that the refused call never got as
  // far as any handler.
  b.invoke_handler([&](App& a, Invoke& inv) { reached++; return cmds.handler()(a, inv); });
  b.access_check([](const Invoke& inv) -> std::optional<std::string> {
    if (inv.window_label == "applet-x") return "Command " + inv.command + " not allowed by ACL";
    return std::nullopt;
  });
  test::RunningApp run(std::move(b), small_config());
  auto r = run.call("echo", "{}", "applet-x");
  EXPECT_EQ(r->body, "Command echo not allowed by ACL");
  EXPECT_EQ(reached, 0);
  // The same command from the main window passes, so the refusal hangs on the window and not on
  // the command's name.
  EXPECT_EQ(run.call("echo")->status, 200);
}

TEST(Bridge, EventsAndChannelsTravelOverTheStream) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());
  test::EventStream reader(run.backend().port(), run.backend().token());
  const std::string sid = reader.stream_id();
  // The stream's first record tells the page its own id, which it needs to build channel
  // references and to name the stream in calls.
  ASSERT_NE(reader.text().find("data: {\"stream\":\"" + sid + "\"}"), std::string::npos) << reader.text();

  run.app().emit("auto-run-flow", "flow-1");
  reader.wait_for("auto-run-flow");
  auto text = reader.text();
  EXPECT_NE(text.find(R"(data: {"event":"auto-run-flow","payload":"flow-1"})"), std::string::npos) << text;
  // A record keeps its declared key order on the wire.
  OrderedJson record = OrderedJson::object();
  // The key order is chosen to show a difference: a sorted Json would put downloaded before id.
  record["id"] = "d1";
  record["downloaded"] = 5;
  record["total"] = nullptr;
  run.app().emit_ordered("download_progress", record);
  reader.wait_for("download_progress");
  text = reader.text();
  EXPECT_NE(text.find(R"(data: {"event":"download_progress","payload":{"id":"d1","downloaded":5,"total":null}})"),
            std::string::npos)
      << text;

  // A reference is the fixed prefix, the id of the stream and a number the page picks. Messages
  // carry the whole reference back, so the page can tell its channels apart.
  const std::string ref = "__CHANNEL__:" + sid + ":7";
  auto r = run.call("progress", R"({"onProgress":")" + ref + R"("})");
  EXPECT_EQ(r->body, "\"done\"");
  reader.wait_for("downloading:50");
  text = reader.text();
  EXPECT_NE(text.find(R"({"channel":")" + ref + R"(","message":"starting"})"), std::string::npos) << text;

  // A channel whose page stream is gone stops the job.
  r = run.call("progress", R"({"onProgress":"__CHANNEL__:99:1"})");
  // This reference is well formed, so channel() accepts it and the job learns of the missing
  // stream only when send() returns false. The number 42 below already fails in channel().
  EXPECT_EQ(r->body, "\"Stopped\"");
  r = run.call("progress", R"({"onProgress":42})");
  EXPECT_EQ(r->body, "invalid channel reference");
}

// Exit must not wait for a job that only stops once its page is gone: the pages are let go first.
// A page's stream and its channels belong to the window whose token opened it: another window's
// token can neither answer onto it nor send to its channels, and stream ids cannot be guessed.
TEST(Bridge, StreamsAndChannelsBelongToTheWindowThatOpenedThem) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());
  test::EventStream main_stream(run.backend().port(), run.backend().token());
  const std::string sid = main_stream.stream_id();
  test::EventStream other(run.backend().port(), run.backend().token());
  const std::string other_sid = other.stream_id();
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both streams were opened with the same token, so the id belongs to the connection and not to
  // the window.
  EXPECT_NE(sid, other_sid);
  const std::string ref = "__CHANNEL__:" + sid + ":1";
  // Each label has a token that is valid in itself; what is refused is using it on a stream of the
  // main window.
  for (const std::string window : {"mini", "tray"}) {
    SCOPED_TRACE(window);
    const std::string token = run.window_token(window);
    test::RawConnection c(run.backend().port());
    ASSERT_TRUE(c.send(test::call_request("echo", R"({"forged":true})", token,
                                          {{"X-Orbitane-Stream", sid}, {"X-Orbitane-Call", "1"}})));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    // The text does not say whether the stream is missing or belongs to another window.
    EXPECT_EQ(r.body, "unknown event stream or call id");
    EXPECT_EQ(run.call("progress", R"({"onProgress":")" + ref + R"("})", window)->body, "invalid channel reference");
  }
  // The window's own token may.
  test::RawConnection own(run.backend().port());
  ASSERT_TRUE(own.send(test::call_request("echo", R"({"own":true})", run.backend().token(),
                                          {{"X-Orbitane-Stream", sid}, {"X-Orbitane-Call", "2"}})));
  // 202 only says that the call was taken; the result follows on the stream.
  EXPECT_EQ(own.read_reply().status, 202);
  ASSERT_TRUE(main_stream.wait_for(R"({"call":"2","result":)"));
  // Looked at only after call 2 has arrived on the same stream, so a result of the earlier forged
  // calls has had time to show up.
  EXPECT_EQ(main_stream.text().find("forged"), std::string::npos) << main_stream.text();
  EXPECT_EQ(run.call("progress", R"({"onProgress":")" + ref + R"("})")->body, "\"done\"");
}

// One WebSocket carries a page's calls, their answers (bytes raw both ways) and its events; it is
// opened with the window's token and origin checked as for every request, and the token must
// still be good for each call.
TEST(Bridge, AWebSocketCarriesAPagesCallsAndEvents) {
  Commands cmds;
  AppBuilder b;
  b.invoke_handler(cmds.handler());
  test::RunningApp run(std::move(b), small_config());
  const int port = run.backend().port();
  const std::string origin = run.backend().own_origin();
  // This token belongs to a page at another origin, so even the bridge's own origin is wrong for
  // it in the last case below.
  const std::string mini = run.window_token("mini", "http://127.0.0.1:9/app.html");
  struct Refused {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A missing or wrong token gives 401; a good token presented from an origin that is not its
  // window's gives 403.
  const Refused refused[] = {
      {"/ws", {}, 401},
      {"/ws?token=wrong", {}, 401},
      {"/ws?token=" + run.backend().token(), {{"Origin", "http://evil.example"}}, 403},
      {"/ws?token=" + mini, {{"Origin", origin}}, 403},
  };
  for (const auto& r : refused) {
    test::RawConnection c(port);
    ASSERT_TRUE(c.send(test::upgrade_request(r.target, r.headers)));
    EXPECT_EQ(c.read_reply().status, r.status) << r.target;
  }

  test::RawConnection ws(port);
  ASSERT_TRUE(ws.send(test::upgrade_request("/ws?token=" + run.window_token("tray"), {{"Origin", origin}})));
  ASSERT_EQ(ws.read_reply().status, 101);
  auto hello = ws.read_text_with("{\"stream\":");
  ASSERT_TRUE(hello);
  // 0x81 is the final-frame bit 0x80 plus opcode 1, text; 0x82 further down is the same bit plus
  // opcode 2, binary.
  ASSERT_TRUE(ws.send(test::client_frame(0x81, R"({"call":"a1","cmd":"echo","payload":{"x":1}})")));
  EXPECT_EQ(ws.read_text_with(R"("call":"a1")"), R"({"call":"a1","result":{"args":{"x":1},"onLoop":true,"window":"tray"}})");
  ASSERT_TRUE(ws.send(test::client_frame(0x81, R"({"call":"a2","cmd":"fail"})")));
  EXPECT_EQ(ws.read_text_with(R"("call":"a2")"), R"({"call":"a2","error":"这是错误"})");
  // Bytes in, bytes out: four bytes of header length, the header, the bytes.
  auto framed = [](const std::string& head, const std::string& bytes) {
    std::string m;
    // Writes the length with the highest byte first. The 13 characters of {"call":"a3"} give 00 00
    // 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((head.size() >> shift) & 0xFF);
    return m + head + bytes;
  };
  ASSERT_TRUE(ws.send(test::client_frame(0x82, framed(R"({"call":"a3","cmd":"raw","args":{}})", std::string("\0\xff", 2)))));
  std::optional<test::WsFrame> f;
  // Text frames may come in between, so these are skipped until a binary one arrives. An empty
  // result ends the loop too, and the ASSERT then reports it.
  do f = ws.read_frame();
  while (f && f->opcode != 2);
  ASSERT_TRUE(f);
  // The NUL and the FF byte come back unchanged, though FF could not stand in a JSON text, which
  // must be UTF-8.
  EXPECT_EQ(f->data, framed(R"({"call":"a3"})", std::string("\0\xff!", 3)));
  // Events and channels of this window come over the same socket.
  run.app().emit_to("tray", "for-tray", Json(1));
  EXPECT_TRUE(ws.read_text_with(R"({"event":"for-tray","payload":1})"));
  // The greeting on the socket names its stream as an event stream's first record does, so channel
  // references are built the same way.
  const std::string sid = Json::parse(*hello)["stream"].get<std::string>();
  ASSERT_TRUE(ws.send(test::client_frame(0x81, R"({"call":"a4","cmd":"progress","payload":{"onProgress":"__CHANNEL__:)" + sid + R"(:1"}})")));
  EXPECT_TRUE(ws.read_text_with(R"({"channel":"__CHANNEL__:)" + sid + R"(:1","message":"starting"})"));
  EXPECT_EQ(ws.read_text_with(R"("call":"a4")"), R"({"call":"a4","result":"done"})");
  // Messages that name no call have nobody to answer; a bad call id is one of them.
  ASSERT_TRUE(ws.send(test::client_frame(0x81, "not json") + test::client_frame(0x81, R"({"call":"a\"b","cmd":"echo"})") +
                      test::client_frame(0x81, R"({"call":"a5"})")));
  // This call has a usable id but no cmd, so there is someone to tell about the error.
  EXPECT_EQ(ws.read_text_with(R"("call":"a5")"), R"({"call":"a5","error":"a call names its command"})");
  // Once the window is closed its token answers nothing more.
  run.on_loop([&] { (void)run.app().window("tray")->close(); });
  ASSERT_TRUE(ws.send(test::client_frame(0x81, R"({"call":"a6","cmd":"echo"})")));
  EXPECT_EQ(ws.read_text_with(R"("call":"a6")"), R"({"call":"a6","error":"unauthorized"})");
}

TEST(Bridge, ExitStopsJobsReportingToTheirPage) {
  AppBuilder b;
  b.invoke_handler([](App& app, Invoke& inv) {
    auto ch = app.channel(std::get<Json>(inv.payload).value("onProgress", Json()), inv.window_label);
    app.runtime().spawn([ch = *ch, r = inv.responder] {
      // Gives up after about ten seconds, which an exit must not take.
      for (int i = 0; i < 10000; ++i) {
        // A failed send is the job's only sign that the page is gone; without this test it would
        // run through all 10000 rounds of at least 1 ms.
        if (!ch->send("tick")) return r.answer(fail_text(std::string(kStopped)));
        std::this_thread::sleep_for(1ms);
      }
      r.answer(Json("gave up"));
    });
    return true;
  });
  test::RunningApp run(std::move(b), small_config());
  test::EventStream reader(run.backend().port(), run.backend().token());
  const std::string ref = "__CHANNEL__:" + reader.stream_id() + ":1";
  // The call is not answered until the job ends, so it is made on another thread while this one
  // asks for the exit.
  auto job = std::async(std::launch::async, [&] { return run.call("job", R"({"onProgress":")" + ref + R"("})"); });
  // Makes sure the job is running and sending before the exit; otherwise the exit might find
  // nothing to stop.
  reader.wait_for("tick");
  auto t0 = std::chrono::steady_clock::now();
  run.app().exit(0);
  EXPECT_EQ(run.join(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the job's ten seconds
  EXPECT_FALSE(run.app().abandoned_work());             // the job saw its page go and ended
  // The page's call went with the bridge.
  auto r = job.get();
  // The call may fail outright or come back with an error status; it just must not look like a
  // success.
  EXPECT_FALSE(r && r->status == 200);
}

TEST(App, StartupWindowsStatesAndExit) {
  std::vector<std::string> events;
  std::thread::id setup_thread, exit_thread;
  AppBuilder b;
  b.plugin({"log-less", {{"x", 1}}}).plugin({"second"});
  b.setup([&](App& app) -> Status {
    setup_thread = std::this_thread::get_id();
    // The configured windows already exist when setup runs, so setup code may look them up.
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
  // A label can be used by only one window at a time; main is taken since startup, applet-1 is
  // free.
  EXPECT_FALSE(run.app().create_window({.label = "main"}).has_value());
  EXPECT_TRUE(run.app().create_window({.label = "applet-1"}).has_value());

  run.app().exit(3);
  run.app().exit(4);  // later requests are ignored
  // The first exit code, 3, is kept. After join() the run is over, so the thread ids and the event
  // list can be read without a lock.
  EXPECT_EQ(run.join(), 3);
  EXPECT_EQ(setup_thread, exit_thread);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit_requested", "exit"}));
}

// A page call the loop never ran is answered when the run ends, not when the app is destroyed:
// the bridge waits for that answer while it shuts down.
TEST(App, CallsLeftOnTheLoopAtExitAreAnswered) {
  // Shared with the responder's callback, which holds its own reference and so can be called
  // whenever the app gets round to it.
  auto answers = std::make_shared<std::vector<Result<Answer>>>();
  auto direct_call = [answers](App& app) {
    app.invoke(Invoke{"echo", Json::object(), "main", "", Responder([answers](Result<Answer> r) { answers->push_back(std::move(r)); })});
  };
  Commands cmds;
  AppBuilder b;
  b.invoke_handler([&](App& app, Invoke& inv) {
    if (inv.command == "exit-then-call") {
      // The order matters: the exit is asked for first, so the call after it lands behind it in
      // the queue and the loop ends without running it.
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
  // The left-over call gets an error, not a result, and exactly once, as the size check above
  // shows.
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
  // Built by hand because this test needs the return value of run() itself. The backend prints no
  // announcement and leaves the process's signal handling alone.
  auto backend = std::make_unique<HeadlessBackend>(HeadlessOptions{.announce = false, .handle_signals = false});
  b.backend(std::move(backend));
  auto app = b.build(small_config());
  ASSERT_TRUE(app);
  // A failed setup ends the run with code 1, and run() returns without anyone calling exit().
  EXPECT_EQ((*app)->run({}), 1);
  EXPECT_EQ(handled, 0);
}

TEST(App, AppDestroyedRightAfterItsBuildEnds) {
  // The bridge's server loop may not have begun yet when the app goes.
  for (int i = 0; i < 20; ++i) {
    // Nothing calls run(), so the app is destroyed at the end of each pass straight after its
    // build. Twenty passes give the race with the server's start more chances to show; a shutdown
    // that waits for ever would hang here.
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
  // The injected failure leaves the window hidden, yet "show" is recorded: the list holds what was
  // attempted, in order, not what succeeded.
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"show", "set_focus", "set_position"}));
  EXPECT_TRUE(w.close().has_value());
  EXPECT_FALSE(w.show().has_value());
}

}  // namespace
}  // namespace orbitane::shell
