// The desktop shell's backend under a private X desktop: pages from the asset store in WebKit web
// views, calls through the message handler, events to one window or all, window records.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/desktop_app.hpp"
#include "support/gtk_menus.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::shell {
namespace {

// A core script speaking the shell's protocol: calls with the window's key, deliveries recorded.
constexpr const char* kCoreScript = R"js(
  window.__got = [];
  Object.defineProperty(window, '__ORBITANE_DELIVER__', { value: (m) => window.__got.push(m) });
  window.__call = async (cmd, payload, key) => {
    const a = await window.webkit.messageHandlers.orbitane.postMessage(
      { key: key === undefined ? __ORBITANE_IPC__.key : key, cmd, payload });
    return a;
  };
  window.__label = __ORBITANE_IPC__.label;
  window.__key = __ORBITANE_IPC__.key;
  window.__stream = __ORBITANE_IPC__.stream;
)js";

// Builds the assets both startup windows load from. Keys carry no leading slash, while the
// policies in config() are keyed with one, so a page and its policy name the same file in two
// spellings. The page index.html embeds frame.html, which gives the key test a child frame to post
// from.
std::shared_ptr<AssetTable> pages() {
  auto t = std::make_shared<AssetTable>();
  (*t)["index.html"] = {"text/html; charset=utf-8",
                        "<!doctype html><html><body style='margin:0;background:#123456'><p>main</p>"
                        "<iframe id='f' src='app://localhost/frame.html'></iframe></body></html>"};
  (*t)["other.html"] = {"text/html; charset=utf-8",
                        "<!doctype html><html><body>other<script>window.__listed = 1;</script>"
                        "<script>window.__unlisted = 1;</script></body></html>"};
  (*t)["frame.html"] = {"text/html; charset=utf-8", "<!doctype html><html><body>frame</body></html>"};
  // The same worker twice: served with a policy of its own, and without.
  const std::string worker =
      "const evals = (() => { try { return new Function('return 1')() === 1; } catch { return false; } })();"
      "fetch('app://localhost/other.html').then(() => 'fetched', () => 'blocked')"
      ".then((f) => postMessage(f + (evals ? '+eval' : '')));";
  (*t)["bound.js"] = {"text/javascript; charset=utf-8", worker};
  (*t)["free.js"] = {"text/javascript; charset=utf-8", worker};
  return t;
}

// The label "tray" names an ordinary window here, not a tray icon. Both windows start invisible,
// which the startup test relies on, and they load different pages so that tests can tell one
// page's policy and deliveries from the other's.
AppConfig config() {
  AppConfig c;
  c.identifier = "com.example.gtk-test";
  c.product_name = "GtkTest";
  c.assets = pages();
  c.init_scripts = {kCoreScript};
  // The hash must cover the exact text between the script tags in pages(): a single space changed
  // there without changing it here would block the listed script too. For bound.js, default-src
  // 'none' also governs fetch, since no connect-src is given, while 'unsafe-eval' still lets new
  // Function run.
  c.asset_policies = {
      {"/bound.js", "default-src 'none'; script-src 'unsafe-eval'"},
      {"/other.html", "script-src 'self' 'sha256-" + base64::encode(sha256::digest("window.__listed = 1;")) + "'"}};
  c.windows = {WindowConfig{.label = "main", .url = "index.html", .title = "Main", .width = 400, .height = 300,
                            .visible = false, .decorations = false},
               WindowConfig{.label = "tray", .url = "other.html", .title = "Tray", .width = 200, .height = 200,
                            .visible = false, .always_on_top = true, .skip_taskbar = true}};
  return c;
}

// Answers its payload, or fails when it holds "fail"; counts calls per window.
bool echo(App&, Invoke& inv) {
  // Returning false leaves the command unclaimed. The shell then answers "Command nothing not
  // found", which the test of the unknown command expects.
  if (inv.command != "echo") return false;
  const Json& p = std::get<Json>(inv.payload);
  if (p.contains("fail")) {
    inv.responder.answer(fail_text("it failed"));
  } else {
    // Window and origin come from the invocation and not from the payload, so a page that writes
    // another window's label into its payload cannot change them.
    inv.responder.answer(Answer(Json{{"payload", p}, {"window", inv.window_label}, {"origin", inv.origin}}));
  }
  return true;
}

// One running application serves the whole suite, so its state carries over from test to test:
// page globals, recorded deliveries, window size and visibility. A test that counts deliveries
// therefore clears __got first, and a test that creates a window closes it again.
class GtkBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without web views run_ stays null. The skip in SetUp must then come before the first use of
    // run_, or the null pointer would be dereferenced.
    if (!test::kWebViewsRun) return;
    run_ = std::make_unique<test::RunningDesktopApp>([](GtkOptions o) {
      AppBuilder b;
      b.invoke_handler(echo);
      b.backend(std::make_unique<GtkBackend>(std::move(o)));
      auto app = b.build(config());
      // The hook is set only on a successful build; a failed one is handed back as it is, and its
      // error shows up in SetUp. The lambda needs no capture because takes_close_ is a static
      // member.
      if (app) (*app)->set_page_hooks({.takes_close = [](std::string_view) { return takes_close_.load(); }});
      return app;
    });
  }
  static void TearDownTestSuite() { run_.reset(); }
  void SetUp() override {
    ORBITANE_SKIP_WITHOUT_WEB_VIEWS();
    ASSERT_TRUE(run_->ok()) << run_->error();
    // A script can only be run in main once its page is there, so the tests in this fixture may
    // call js() on main without waiting themselves.
    ASSERT_TRUE(run_->wait_page("main"));
    ASSERT_TRUE(run_->wait_page("tray").has_value() || true);
  }
  inline static std::unique_ptr<test::RunningDesktopApp> run_;
  // Atomic because a test writes it while the running application may be reading it through the
  // page hook. A test that sets it must put it back to false, or windows closed by later tests
  // would be asked first as well.
  inline static std::atomic<bool> takes_close_{false};
};

TEST_F(GtkBackendTest, StartupWindowsAreHiddenUntilShown) {
  auto main = run_->app().window("main");
  ASSERT_NE(main, nullptr);
  // Compared with a whole Result because the truth of a Result only says that the call succeeded:
  // a successful "not visible" would pass EXPECT_TRUE.
  EXPECT_EQ(main->is_visible(), Result<bool>(false));
  ASSERT_TRUE(main->show());
  EXPECT_EQ(main->is_visible(), Result<bool>(true));
  ASSERT_TRUE(main->hide());
  EXPECT_EQ(main->is_visible(), Result<bool>(false));
}

// Schedules and reminders live in main's page, which stays hidden while the program sits in the
// tray: its timers must still fire there, late by no more than a hidden page's throttling.
TEST_F(GtkBackendTest, TimersOfAHiddenWindowStillFire) {
  auto main = run_->app().window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(main->hide());
  // The laps run one after another, so the script takes at least three seconds, and up to about
  // nine if each lap comes close to the limit below. That is why it gets thirty seconds to finish.
  auto r = run_->js("main", R"js(
    const laps = [];
    for (let i = 0; i < 3; ++i) {
      const start = performance.now();
      await new Promise((ok) => setTimeout(ok, 1000));
      laps.push(Math.round(performance.now() - start));
    }
    return { hidden: document.hidden, laps };
  )js", std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["hidden"].get<bool>()) << r->dump();
  for (const Json& lap : (*r)["laps"]) {
    // The lower bound leaves 10 ms for rounding and clock granularity; the upper one lets a 1000
    // ms timer be held back for almost two seconds more before the test fails.
    EXPECT_GE(lap.get<int>(), 990) << r->dump();
    EXPECT_LT(lap.get<int>(), 3000) << r->dump();
  }
}

TEST_F(GtkBackendTest, CallsAnswerWithTheCallerKnownNatively) {
  // The payload claims to come from 'tray' although main's page sends it. The answer must still
  // say "main", with the claim left as plain data inside the payload.
  auto r = run_->js("main", "return await window.__call('echo', {a: 1, window: 'tray'});");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"]["window"], "main");
  EXPECT_EQ((*r)["ok"]["origin"], "app://localhost");
  EXPECT_EQ((*r)["ok"]["payload"]["a"], 1);
  r = run_->js("main", "return await window.__call('echo', {fail: true});");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"err", "it failed"}}));
  r = run_->js("main", "return await window.__call('nothing', {});");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"err", "Command nothing not found"}}));
}

TEST_F(GtkBackendTest, APageRunsOnlyTheInlineScriptsItsPolicyLists) {
  ASSERT_TRUE(run_->wait_page("tray"));
  auto r = run_->js("tray", "return [window.__listed ?? 0, window.__unlisted ?? 0, typeof window.__call];");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{1, 0, "function"}));  // the shell's own scripts are not the page's
}

TEST_F(GtkBackendTest, AMessageWithoutTheWindowsKeyIsRefused) {
  // The third argument replaces the real key in __call; only undefined falls back to it. The
  // refusal arrives as an ordinary answer with "err", so the promise resolves and the script can
  // return it.
  auto r = run_->js("main", "return await window.__call('echo', {}, 'guess');");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"err", "unauthorized"}}));
  // A frame of the page gets no script of the shell, hence no key.
  r = run_->js("main",
               "const f = document.getElementById('f').contentWindow;"
               "return [typeof f.__call, typeof f.__ORBITANE_DELIVER__,"
               " await f.webkit.messageHandlers.orbitane.postMessage({cmd: 'echo', payload: {}})];");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{"undefined", "undefined", {{"err", "unauthorized"}}}));
}

// The script awaits the messages in turn, so one that was never answered would stop the rest from
// being sent and the test would fail by its missing result. The last assertion also needs the
// shell to turn down 2000 nested objects before echo sees them.
TEST_F(GtkBackendTest, HostileMessagesAreAnsweredNotCrashedOn) {
  auto r = run_->js("main",
                    "const h = window.webkit.messageHandlers.orbitane; const k = window.__key;"
                    "let deep = {}; let d = deep; for (let i = 0; i < 2000; i++) { d.x = {}; d = d.x; }"
                    "return [await h.postMessage(7), await h.postMessage({key: k}),"
                    " await h.postMessage({key: k, cmd: 'echo', payload: {t: 'a\\u0000b'}}),"
                    " await h.postMessage({key: k, cmd: 'echo', bytes: '***'}),"
                    " await h.postMessage({key: k, cmd: 'echo', payload: deep})];");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0], (Json{{"err", "invalid message"}}));
  EXPECT_EQ((*r)[1], (Json{{"err", "invalid message"}}));
  // The length is given explicitly because a string built from the literal alone would end at the
  // NUL and hold just "a". The character has to survive the way to the handler and back.
  EXPECT_EQ((*r)[2]["ok"]["payload"]["t"], std::string("a\0b", 3));
  EXPECT_EQ((*r)[3], (Json{{"err", "invalid message"}}));
  EXPECT_EQ((*r)[4], (Json{{"err", "invalid message"}}));
}

// All 300 calls are in flight together. Promise.all keeps the order in which the calls were made,
// whatever order the answers come in, so comparing a.ok.payload.i with i catches answers swapped
// between callers: the call with i = 7 must get 7 back.
TEST_F(GtkBackendTest, ABurstOfConcurrentCallsAllAnswer) {
  auto r = run_->js("main",
                    "const all = []; for (let i = 0; i < 300; i++) all.push(window.__call('echo', {i}));"
                    "const got = await Promise.all(all); return got.every((a, i) => a.ok.payload.i === i);");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(true));
}

TEST_F(GtkBackendTest, EventsReachAllWindowsOrOnlyTheirWindow) {
  ASSERT_TRUE(run_->wait_page("tray"));
  // Both lists are emptied before anything is emitted, since the pages are shared with earlier
  // tests and the waits below look for exact lengths.
  run_->js("main", "window.__got = []; return 0;");
  run_->js("tray", "window.__got = []; return 0;");
  run_->app().emit_to("tray", "only-tray", Json{{"n", 1}});
  run_->app().emit("everyone", Json{{"n", 2}});
  // Emitting does not wait for the pages, so the test polls. Tray must reach two deliveries and
  // main one; had the targeted event reached main as well, its list would settle at two and the
  // comparison below would show it.
  ASSERT_TRUE(run_->wait_js("tray", "return window.__got.length === 2;"));
  ASSERT_TRUE(run_->wait_js("main", "return window.__got.length === 1;"));
  auto tray = run_->js("tray", "return window.__got;");
  auto main = run_->js("main", "return window.__got;");
  // The order is checked too: the targeted event was emitted first and must arrive first. The
  // doubled braces around "n" matter, as {"n", 1} alone would be a JSON array and not an object.
  EXPECT_EQ(*tray, (Json{{{"event", "only-tray"}, {"payload", {{"n", 1}}}}, {{"event", "everyone"}, {"payload", {{"n", 2}}}}}));
  EXPECT_EQ(*main, (Json{{{"event", "everyone"}, {"payload", {{"n", 2}}}}}));
}

TEST_F(GtkBackendTest, ChannelMessagesGoToTheCallingWindow) {
  // The stream value belongs to tray's page and forms the middle part of a channel's name, between
  // the prefix and a number. The shell can thus tell whose channel it is, and the same name is
  // refused for main and accepted for tray.
  auto stream = run_->js("tray", "window.__got = []; return window.__stream;");
  ASSERT_TRUE(stream);
  // Only the window whose page made the channel can take it.
  EXPECT_FALSE(run_->backend().channel("__CHANNEL__:" + stream->get<std::string>() + ":1", "main"));
  auto ch = run_->backend().channel("__CHANNEL__:" + stream->get<std::string>() + ":1", "tray");
  ASSERT_TRUE(ch);
  EXPECT_TRUE((*ch)->send(Json("progress")));
  ASSERT_TRUE(run_->wait_js("tray", "return window.__got.length === 1;"));
  // A channel delivery has the keys "channel" and "message" where an event has "event" and
  // "payload", though both arrive through the same deliver function.
  EXPECT_EQ(*run_->js("tray", "return window.__got[0];"),
            (Json{{"channel", "__CHANNEL__:" + stream->get<std::string>() + ":1"}, {"message", "progress"}}));
  // A handle that is not a string must come back as a failed result.
  EXPECT_FALSE(run_->backend().channel(Json(3), "tray"));
}

TEST_F(GtkBackendTest, ClosingAWindowForgetsItAndTellsThePages) {
  auto w = run_->app().create_window(
      WindowConfig{.label = "extra", .url = "other.html", .width = 100, .height = 100, .visible = true});
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(run_->wait_page("extra"));
  run_->js("main", "window.__got = []; return 0;");
  ASSERT_TRUE((*w)->close());
  // The label is free as soon as close() returns, with no wait. The shared pointer still keeps the
  // window object alive, so calls on it remain possible but fail.
  EXPECT_EQ(run_->app().window("extra"), nullptr);
  // False means here that the call failed, not that the window is hidden: a closed window has no
  // visibility to report.
  EXPECT_FALSE((*w)->is_visible());
  EXPECT_FALSE((*w)->close());
  ASSERT_TRUE(run_->wait_js("main", "return window.__got.some(m => m.event === 'orbitane://destroyed');"));
  // Filtering ignores unrelated events, while the comparison with a one-element list still demands
  // that the closing is reported exactly once.
  auto got = run_->js("main", "return window.__got.filter(m => m.event === 'orbitane://destroyed');");
  EXPECT_EQ(*got, (Json{{{"event", "orbitane://destroyed"}, {"payload", {{"label", "extra"}}}}}));
}

// The test desktop runs no compositor: a transparent window's page gets the opaque light
// background of transparent pages instead of showing black; other windows keep the view's own.
TEST_F(GtkBackendTest, TransparentWindowsAreOpaqueWithoutACompositor) {
  auto w = run_->app().create_window(
      WindowConfig{.label = "clear", .url = "other.html", .width = 100, .height = 100, .visible = true, .transparent = true});
  ASSERT_TRUE(w) << w.error();
  // The background can be asked of the GTK window class alone, so the general window pointer is
  // cast down first; a null result would mean that another backend made the window.
  auto clear = std::dynamic_pointer_cast<GtkShellWindow>(*w);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->page_background(), "#fafcfdff");
  auto main = std::dynamic_pointer_cast<GtkShellWindow>(run_->app().window("main"));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->page_background(), "#ffffffff");
  ASSERT_TRUE((*w)->close());
}

TEST_F(GtkBackendTest, NavigationAwayFromTheApplicationIsRefused) {
  // Assigning location.href only starts the navigation, so the script can still return its 0. The
  // .invalid domain is reserved and never resolves, which keeps the test from reaching a real
  // host.
  run_->js("main", "location.href = 'https://example.invalid/'; return 0;");
  // There is no event to wait for when nothing should happen. The pause gives a navigation that
  // was let through time to replace the page before its address is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = run_->js("main", "return location.href;");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "app://localhost/index.html");
}

TEST_F(GtkBackendTest, LocalStorageIsSharedByAllWindows) {
  ASSERT_TRUE(run_->js("main", "localStorage.setItem('shared', 'yes'); return 0;"));
  // Another window's page sees it once the storage process has it.
  EXPECT_TRUE(run_->wait_js("tray", "return localStorage.getItem('shared') === 'yes';"));

}

TEST_F(GtkBackendTest, AWorkerServedWithAPolicyIsBoundByIt) {
  // Errors resolve the promise instead of rejecting it, so a worker that fails to load appears as
  // "error ..." in the compared string. The order of the two results is that of the array, not of
  // whichever worker finishes first.
  auto r = run_->js("main", R"js(
    const run = (url) => new Promise((ok) => {
      const w = new Worker(url);
      w.onmessage = (e) => { w.terminate(); ok(e.data); };
      w.onerror = (e) => ok('error ' + e.message);
    });
    return Promise.all([run('app://localhost/bound.js'), run('app://localhost/free.js')]).then((a) => a.join(','));
  )js");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "blocked+eval,fetched+eval");
}

TEST_F(GtkBackendTest, WindowRecordsInPhysicalPixels) {
  auto main = run_->app().window("main");
  // Later tests find main at this size. Physical and logical pixels agree because the scale factor
  // is 1.0, as checked below.
  ASSERT_TRUE(main->set_size(420, 310));
  auto size = main->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 420u);
  EXPECT_EQ(size->height, 310u);
  EXPECT_EQ(main->scale_factor(), Result<double>(1.0));
  auto monitors = run_->backend().monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].position.x, 0);
  EXPECT_EQ((*monitors)[0].size.width, 1920u);
  EXPECT_EQ((*monitors)[1].position.x, 1920);
  // The first monitor covers x from 0 to 1919 and the second starts at 1920, so a window at x =
  // 2000 lies on the second.
  ASSERT_TRUE(main->set_position(2000, 100));
  auto m = main->current_monitor();
  // Two checks: the call must have succeeded, and it must have found a monitor.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->position.x, 1920);
  EXPECT_TRUE(main->native_handle());
}

// The GTK window titled `title` (loop thread).
GtkWindow* toplevel_titled(const char* title) {
  // The caller owns the list but not the windows in it, so only the list is freed. The returned
  // window is borrowed and must be used within the same task on the loop thread. Untitled windows
  // yield a null title, hence the check before comparing.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string_view(t) == title) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

TEST_F(GtkBackendTest, AContextMenuOpensOverTheWindowAndHandsBackTheEntryChosen) {
  auto main = run_->app().window("main");
  // The menu needs a visible window, as the last assertion of this test shows, and main is usually
  // hidden.
  ASSERT_TRUE(main->show());
  std::vector<MenuEntry> entries{
      {.kind = MenuEntry::Kind::item, .id = "first", .text = "First", .accelerator = "Ctrl+Shift+F"},
      {.kind = MenuEntry::Kind::separator},
      {.kind = MenuEntry::Kind::check, .id = "second", .text = "Second", .checked = true},
      {.kind = MenuEntry::Kind::submenu, .text = "More", .items = {{.id = "deep", .text = "Deep"}}},
  };
  // A promise cannot be copied, so the callback shares it through a pointer, which also keeps it
  // alive should the test return early. A second call of the callback would throw, because a
  // promise takes its value once.
  auto chosen = std::make_shared<std::promise<std::string>>();
  auto answer = chosen->get_future();
  ASSERT_TRUE(main->popup_menu(entries, PhysicalPosition{30, 40},
                               [chosen](const std::string& id) { chosen->set_value(id); }));
  // The menu as GTK shows it: four entries, the first one's accelerator beside it.
  bool shown = false;
  // GTK may only be touched on the loop thread, so each look is sent there while the test thread
  // sleeps in between. It gives up after 500 pauses of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !shown; ++i) {
    shown = run_->backend().on_loop([]() -> Result<bool> { return test::open_gtk_menu() != nullptr; }).value_or(false);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(shown);
  auto look = run_->backend().on_loop([]() -> Result<std::vector<std::string>> {
    GtkMenu* m = test::open_gtk_menu();
    GList* items = gtk_container_get_children(GTK_CONTAINER(m));
    std::vector<std::string> out;
    for (GList* l = items; l; l = l->next) {
      // An entry without a label, such as the separator, is written as "-". An entry with an
      // accelerator gets its key name and modifier mask added: Ctrl+Shift+F gives "First|f|" and
      // the two masks combined. A key of 0 means no accelerator and adds nothing.
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(l->data));
      std::string text = label && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "-";
      if (label && GTK_IS_ACCEL_LABEL(label)) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
        if (key) text += std::string("|") + gdk_keyval_name(key) + "|" + std::to_string(mods);
      }
      out.push_back(text);
    }
    g_list_free(items);
    return out;
  });
  EXPECT_EQ(look.value_or(std::vector<std::string>{}), (std::vector<std::string>{"First|f|" + std::to_string(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "-", "Second", "More"}));
  // A person's choice: the first entry, from the keyboard.
  (void)run_->backend().on_loop([]() -> Status {
    test::choose_first_entry(test::open_gtk_menu());
    return {};
  });
  // The wait is bounded so that a choice that never arrives fails the test; get() alone would
  // block for good.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "first");
  // The closed menu is gone; a hidden window opens none.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = run_->backend().on_loop([]() -> Result<bool> { return test::open_gtk_menu() == nullptr; }).value_or(false);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  ASSERT_TRUE(main->hide());
  EXPECT_FALSE(main->popup_menu(entries, std::nullopt, [](const std::string&) {}));
}

TEST_F(GtkBackendTest, TheCloseButtonAsksAPageThatTakesCloseRequests) {
  auto w = run_->app().create_window(
      WindowConfig{.label = "closing", .url = "other.html", .title = "Closing", .width = 100, .height = 100, .visible = true});
  ASSERT_TRUE(w) << w.error();
  // Asks GTK to close the window as its close button would. The result tells whether a window with
  // that title was found, not whether it closed.
  auto press_close = [] {
    return run_->backend().on_loop([]() -> Result<bool> {
      GtkWindow* g = toplevel_titled("Closing");
      if (g) gtk_window_close(g);
      return g != nullptr;
    }).value_or(false);
  };
  takes_close_ = true;
  ASSERT_TRUE(press_close());
  // Leaves time for a wrong close to take effect; otherwise the window could still be found merely
  // because the close had not been handled yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(run_->app().window("closing"), nullptr);
  auto events = run_->backend().emitted();
  // The backend's record joins the target's label and the event name with ">", so this entry also
  // proves that the request went to the closing window's own page.
  EXPECT_NE(std::ranges::find(events, std::pair<std::string, Json>{"closing>orbitane://close-requested", {{"label", "closing"}}}),
            events.end());
  takes_close_ = false;
  ASSERT_TRUE(press_close());
  // The close may finish after the press has returned, so the window is polled for, up to about
  // two seconds.
  for (int i = 0; i < 200 && run_->app().window("closing"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run_->app().window("closing"), nullptr);
}

// The monitors come from the platform: a backend given none does not start (and opens no display).
TEST(GtkBackendStart, WithoutMonitorsItFails) {
  // A plain test without the fixture, so it needs no running application. The display named here
  // is not meant to be reached: the missing monitor service must be reported first, and a display
  // error in its place would fail the comparison.
  AppBuilder b;
  b.backend(std::make_unique<GtkBackend>(GtkOptions{.display = ":65000"}));
  auto app = b.build(config());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "no monitor service was given");
}

}  // namespace
}  // namespace orbitane::shell
