// The program as it starts on a desktop: GTK windows with WebKit pages from the embedded assets,
// under a private X desktop.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/run.hpp"
#include "app/second_instance.hpp"
#include "core/http_client.hpp"
#include "desktop/png.hpp"
#include "platform/input.hpp"
#include "platform/linux/global_shortcuts.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/platform.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/launcher.hpp"
#include "platform/sim/picker_screen.hpp"
#include "quiet_options.hpp"
#include "support/child_output.hpp"
#include "support/desktop_app.hpp"
#include "support/spawn.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "window_cases.hpp"

namespace orbitane::app {
namespace {

// The X server's view of one window property and of the screen's pixels.
struct X {
  // One connection for the life of the object, separate from the program's own, so the tests see
  // what the server holds and not what GTK believes.
  xcb_connection_t* c;
  xcb_window_t root;
  explicit X(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    // Takes the root window of the first screen. The display must be running, because the setup
    // data is read at once.
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~X() { xcb_disconnect(c); }
  xcb_atom_t atom(const char* name) {
    // The second argument 0 lets the server create an atom that does not exist yet. A name no one
    // has used is therefore simply not found in a window's list. Replies belong to the caller and
    // are released with free.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  }
  std::vector<xcb_atom_t> atoms(xcb_window_t w, const char* prop) {
    // Reads up to 64 units of 32 bits, which is 64 atoms. A window without the property, or a
    // failed request, gives an empty list.
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(prop), XCB_ATOM_ATOM, 0, 64), nullptr);
    std::vector<xcb_atom_t> out;
    if (r) {
      auto* v = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
      // The length counts bytes and an atom has four, so 8 bytes are 2 atoms.
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return out;
  }
  // 0xRRGGBB at (x, y) of the screen.
  std::uint32_t pixel(int x, int y) {
    auto* r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    std::uint32_t v = 0;
    // A 32-bit pixel carries its colour in the low 24 bits; the mask drops the unused top byte. A
    // failed request leaves 0, which reads as black.
    if (r && xcb_get_image_data_length(r) >= 4) v = *reinterpret_cast<std::uint32_t*>(xcb_get_image_data(r)) & 0xFFFFFF;
    free(r);
    return v;
  }
};

// The account fake of the interface's tests (tests/support/fake_account.mjs) as a program.
struct AccountFake {
  // The running process, owned here; the suite's teardown closes its input and waits for it.
  std::unique_ptr<platform::ChildProcess> child;
  std::string base;
  // Starts the fake and waits until it prints its address, so a returned AccountFake is already
  // listening.
  static Result<AccountFake> start() {
    platform::SpawnOptions so;
    // The pipe is how the fake is ended: the teardown closes it and then waits for the process to
    // exit.
    so.pipe_stdin = true;
    so.pipe_stdout = true;
    // Goes through env so that node is found on the PATH of whoever runs the tests.
    auto c = test::spawn("/usr/bin/env", {"node", std::string(ORBITANE_TEST_SUPPORT_DIR) + "/fake_account.mjs"}, so);
    if (!c) return std::unexpected(c.error());
    test::ChildOutput out((*c)->stdout_fd());
    std::smatch m;
    // The address is read from the output and not fixed here. The first group holds it without the
    // line break. On failure all output so far goes into the error.
    if (!out.wait_for(std::regex(R"(listening at (http://\S+)\n)"), &m)) return fail("the account fake did not start: {}", out.text());
    return AccountFake{std::move(*c), m[1].str()};
  }
};

// The program on a desktop after its first start. Each suite has its own application: `SignIn`
// says whether the start signs in through the browser (with the account fake) or starts without
// an account service, as the offline user; `XShortcuts` gives it the X server's system-wide
// shortcuts in place of the simulated ones.
template <bool SignIn, bool XShortcuts = false>
class DesktopStart : public ::testing::Test {
 protected:
  // Runs once for a suite, since starting the program with its first sign-in is slow. Problems are
  // kept in start_error_ and reported by SetUp, so each test of the suite fails with the reason.
  static void SetUpTestSuite() {
    // Without web views nothing is made, and the pointers stay null; SetUp then skips each test
    // before it looks at them.
    if (!test::kWebViewsRun) return;
    data_ = std::make_unique<test::TempDir>();
    if (SignIn) {
      auto fake = AccountFake::start();
      if (!fake) {
        start_error_ = fake.error();
        return;
      }
      fake_ = std::make_unique<AccountFake>(std::move(*fake));
    }
    platform_ = platform::sim_platform();
    if (XShortcuts) {
      std::string why;
      auto* session = test::desktop_shell_session(&why);
      if (!session) {
        start_error_ = why;
        return;
      }
      // Exchanged before the application is assembled, so that it registers its shortcuts with the
      // X server of the private desktop from the start.
      platform_->global_shortcuts = platform::make_linux_global_shortcuts(platform::x11_display({session->display()}));
    }
    // Receives the GTK options for the private desktop and adds the rest. It captures nothing
    // because all it uses is static, and those members must be filled before this line.
    run_ = std::make_unique<test::RunningDesktopApp>([](shell::GtkOptions gtk) {
      RunOptions o = quiet_options(data_->path());
      o.platform = platform_;
      o.desktop = true;
      o.gtk = std::move(gtk);
      // Left unset without the fake, which is what makes the start an offline one.
      if (fake_) o.account_service = fake_->base;
      return assemble(o);
    });
    // The first start needs a running program. If the program failed to come up, SetUp reports its
    // own error instead.
    if (run_->ok()) {
      if (auto st = first_start(); !st) start_error_ = st.error();
    }
  }
  static void TearDownTestSuite() {
    // The application goes first, while its data directory and the account fake still exist; then
    // the directory, then the fake. In another order the program could run on with its files or
    // service gone.
    run_.reset();
    data_.reset();
    if (fake_) {
      // End of input tells the fake to finish. The wait that follows collects the process so that
      // none is left behind.
      fake_->child->close_stdin();
      (void)fake_->child->wait();
    }
    fake_.reset();
  }
  void SetUp() override {
    ORBITANE_SKIP_WITHOUT_WEB_VIEWS();
    // run_ is null when the set-up stopped early, so the message falls back to the error stored
    // then.
    ASSERT_TRUE(run_ && run_->ok()) << (run_ ? run_->error() : start_error_);
    ASSERT_TRUE(run_->wait_page("main"));
    // Checked last: a first start that broke off halfway leaves a running program, but no test
    // should go on from that state.
    ASSERT_EQ(start_error_, "");
  }

  static bool window_exists(const std::string& label) {
    // Looks 600 times with 50 ms between, about 30 seconds, because windows are opened by pages in
    // their own time.
    for (int i = 0; i < 600; ++i) {
      if (run_->app().window(label)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The browser: the sign-in page the login window opened, whose redirect link comes back as a
  // second start.
  static Status browser_sign_in() {
    auto& launcher = static_cast<platform::SimLauncher&>(*platform_->launcher);
    // The simulated launcher opens nothing; it writes down each call as text, here the word open,
    // a space and the address.
    const std::string opened = "open " + fake_->base + "/login?from=desktop";
    bool asked = false;
    // Waits up to 10 seconds (200 times 50 ms) for the click in the login page to reach the
    // launcher.
    for (int i = 0; i < 200 && !asked; ++i) {
      asked = std::ranges::count(launcher.calls(), opened) > 0;
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!asked) return fail_text("the sign-in page was not opened");
    // The link is taken without a question only once the main page sees the login window's note
    // that a sign-in was asked for; WebKit hands that note between its web processes later.
    if (!run_->wait_js("main", "return !!localStorage.getItem('orbitane_login_requested_at');"))
      return fail_text("the main page never saw the sign-in asked for");
    // Redirects are not followed: the link sought is the Location header of the redirect itself,
    // which a following client would consume.
    auto client = http::Client::create({.max_redirects = 0});
    if (!client) return std::unexpected(client.error());
    // Drops the five characters of "open " so that only the address remains.
    auto page = (*client)->fetch({.url = opened.substr(5)});
    if (!page) return std::unexpected(page.error());
    auto link = page->head.header("Location");
    if (!link) return fail_text("the sign-in page sent no link");
    // Handed to the main thread, where the application handles a second start. The link is copied
    // into the function because the page it came from is gone once this method returns. The
    // arguments look like those of a real start: program name, then link.
    run_->app().run_on_main([link = std::string(*link)] { on_second_instance(run_->app(), {"orbitane", link}, "/"); });
    return {};
  }

  // A new user's first start, as on a desktop: the main page opens onboarding (ended here by its
  // completion event; the wizard itself is tried in Chromium), then the login window with an
  // account service, none without one (the offline user); main then shows and the two windows are
  // gone.
  static Status first_start() {
    // The order of the steps is that of the program: onboarding first, then login, then main. Each
    // step waits for its window before it touches the page in it.
    if (!window_exists("onboarding")) return fail_text("onboarding did not open");
    if (auto st = run_->wait_page("onboarding"); !st) return st;
    if (!run_->wait_js("onboarding", "return !!document.querySelector('[data-env-card]');")) return fail_text("no onboarding wizard");
    (void)run_->js("onboarding", "await window.__ORBITANE__.event.emit('onboarding-completed'); await window.__ORBITANE__.core.invoke('plugin:window|close', {label: 'onboarding'}); return true;");
    if (SignIn) {
      if (!window_exists("login")) return fail_text("the login window did not open");
      if (auto st = run_->wait_page("login"); !st) return st;
      // The script answers false until the button exists, and wait_js asks again; it clicks in the
      // same run that answers true, so the button is pressed once.
      if (!run_->wait_js("login", "const b = document.querySelector('[data-login]'); if (!b) return false; b.click(); return true;"))
        return fail_text("no sign-in button");
      if (auto st = browser_sign_in(); !st) return st;
      // The name Ann comes from the account fake, so seeing it proves the whole way from the link
      // to the user's profile. Loading it takes longer, hence the 20 seconds.
      if (!run_->wait_js("main", "return document.querySelector('[data-display-name]')?.textContent === 'Ann';", std::chrono::seconds(20)))
        return fail_text("main did not show the signed-in user");
    } else if (!run_->wait_js("main", "return document.querySelector('[data-display-name]')?.textContent === '离线模式';", std::chrono::seconds(20))) {
      return fail_text("main did not show the offline user");
    }
    // The windows close on their own time, so the list is asked repeatedly until just main and
    // tray are left. Later tests compare against exactly this list.
    if (!run_->wait_js("main", "return (await window.__ORBITANE__.core.invoke('plugin:window|get_all_windows')).join() === 'main,tray';", std::chrono::seconds(20)))
      return fail_text("onboarding or login stayed open");
    if (!run_->wait_js("main", "return (await window.__ORBITANE__.core.invoke('plugin:window|is_visible')) === true;"))
      return fail_text("main was not shown");
    return {};
  }

  // Calls a bridge command from inside a page and wraps the outcome: {"ok": answer} or {"err":
  // text}. A refused command is thus still a successful Result; only a script that could not run
  // gives an error.
  static Result<Json> invoke(const std::string& label, const std::string& cmd, const Json& args = Json::object()) {
    // The command name and arguments are written as JSON, which is also valid JavaScript, so
    // quotes and special characters in them need no further care.
    return run_->js(label, "try { return {ok: await window.__ORBITANE__.core.invoke(" + to_compact(Json(cmd)) + ", " +
                               to_compact(args) + ")}; } catch (e) { return {err: String(e)}; }");
  }
  // Static members of a template exist once for each set of parameters, so the three suites below
  // have their own program, data and errors and do not disturb one another.
  inline static std::unique_ptr<test::TempDir> data_;
  inline static std::unique_ptr<test::RunningDesktopApp> run_;
  inline static std::unique_ptr<AccountFake> fake_;
  inline static std::shared_ptr<platform::Platform> platform_;
  inline static std::string start_error_;
};

using DesktopShell = DesktopStart<false>;
using DesktopFirstStart = DesktopStart<true>;
using DesktopSignedIn = DesktopStart<true, true>;

TEST_F(DesktopFirstStart, SignsInThroughTheBrowserAndShowsMain) {
  // The tokens went to the credential store under the user's names.
  EXPECT_EQ(*invoke("main", "plugin:credentials|names", {{"prefix", "orbitane_token_"}}),
            (Json{{"ok", {"orbitane_token_access_u-1001", "orbitane_token_refresh_u-1001"}}}));
  EXPECT_EQ(*invoke("main", "plugin:window|is_visible"), (Json{{"ok", true}}));
}

TEST_F(DesktopShell, MainAndTrayStartHiddenWithTheirFlags) {
  auto main = run_->app().window("main");
  auto tray = run_->app().window("tray");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(tray, nullptr);
  // Made hidden; the main page shows its window itself once ready, the tray menu waits.
  EXPECT_FALSE(main->config().visible);
  EXPECT_FALSE(tray->config().visible);
  ASSERT_TRUE(run_->wait_page("tray"));
  // Asked only after the tray's page has loaded, so that a page which shows its own window would
  // be caught.
  EXPECT_EQ(tray->is_visible(), Result<bool>(false));
  EXPECT_FALSE(main->config().decorations);
  EXPECT_TRUE(main->config().transparent);
  EXPECT_TRUE(tray->config().always_on_top);
  EXPECT_TRUE(tray->config().skip_taskbar);
  EXPECT_EQ(*run_->js("tray", "return location.href;"), "app://localhost/tray.html");
  // Shown, the tray window tells the window manager to keep it on top and out of the taskbar.
  ASSERT_TRUE(tray->show());
  X x(test::desktop_shell_session()->display());
  // On X11 the native handle is the window's id on the server, which the test's own connection can
  // use directly.
  auto xid = static_cast<xcb_window_t>(*tray->native_handle());
  bool above = false, skip = false;
  // The window manager applies the states after the window is mapped, so they are polled for about
  // 2 seconds. The loop ends once both have been seen in the same round.
  for (int i = 0; i < 100 && !(above && skip); ++i) {
    auto st = x.atoms(xid, "_NET_WM_STATE");
    above = std::ranges::find(st, x.atom("_NET_WM_STATE_ABOVE")) != st.end();
    skip = std::ranges::find(st, x.atom("_NET_WM_STATE_SKIP_TASKBAR")) != st.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(above);
  EXPECT_TRUE(skip);
  // Hidden again because the suite shares one program, and other tests expect the tray as it
  // started.
  ASSERT_TRUE(tray->hide());
}

TEST_F(DesktopShell, ShowingMainPaintsTheIndexPage) {
  // The page shows (and centres) its window itself once its first screen is ready.
  ASSERT_TRUE(run_->wait_js("main", "return (await window.__ORBITANE__.core.invoke('plugin:window|is_visible')) === true;"));
  auto at = invoke("main", "plugin:window|outer_position");
  ASSERT_TRUE(at && at->contains("ok")) << at->dump();
  // Position and size together give the window's right and bottom edges on the screen: at x = 100
  // with a width of 340, right is 440.
  const int left = (*at)["ok"]["x"], top = (*at)["ok"]["y"];
  auto size = invoke("main", "plugin:window|outer_size");
  ASSERT_TRUE(size && size->contains("ok")) << size->dump();
  const int right = left + int((*size)["ok"]["width"]), bottom = top + int((*size)["ok"]["height"]);
  // What the page paints near its bottom-right corner (the first element there with a background,
  // light or dark as the desktop prefers), as 0xRRGGBB.
  auto painted = run_->js("main", R"(
    for (let e = document.elementFromPoint(innerWidth - 30, innerHeight - 30); e; e = e.parentElement) {
      const m = getComputedStyle(e).backgroundColor.match(/rgba?\((\d+), (\d+), (\d+)(, ([\d.]+))?\)/);
      if (m && (m[5] === undefined || Number(m[5]) === 1)) return (Number(m[1]) << 16) | (Number(m[2]) << 8) | Number(m[3]);
    }
    return -1;)");
  // -1 stands for no opaque background found under that point, which leaves nothing to compare
  // with the screen.
  ASSERT_TRUE(painted && painted->is_number_integer() && *painted != -1) << (painted ? painted->dump() : painted.error());
  const auto want = painted->get<std::uint32_t>();
  X x(test::desktop_shell_session()->display());
  std::uint32_t px = 0;
  // The picture reaches the screen some time after the page has its styles, so the pixel is read
  // for up to 5 seconds until it matches.
  for (int i = 0; i < 200; ++i) {
    // The same point as in the script, 30 pixels in from the right and bottom edges. The two agree
    // because main has no frame and the desktop's scale is 1.
    px = x.pixel(right - 30, bottom - 30);
    if (px == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(px, want) << std::hex << px << " " << want;
  EXPECT_EQ(*invoke("main", "plugin:window|is_visible"), (Json{{"ok", true}}));
  // Leaves main hidden for the tests after this one.
  ASSERT_TRUE(invoke("main", "plugin:window|hide"));
}

TEST_F(DesktopShell, ABridgeCallFromThePageAnswers) {
  EXPECT_EQ(*invoke("main", "plugin:app|version"), (Json{{"ok", "1.1.4"}}));
  // The tray's page loads beside main's: wait for it, or the call would run in its blank document.
  ASSERT_TRUE(run_->wait_page("tray"));
  auto greet = invoke("tray", "greet", {{"name", "tray"}});
  ASSERT_TRUE(greet);
  EXPECT_TRUE(greet->contains("ok")) << greet->dump();
  // An unknown command is turned away by the permission check, so the page learns no more than
  // that it is not allowed.
  EXPECT_EQ(*invoke("main", "no_such_command"), (Json{{"err", "Command no_such_command not allowed by ACL"}}));
}

TEST_F(DesktopShell, TheWindowPluginFromThePage) {
  EXPECT_EQ(*invoke("main", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 340}, {"height", 549}}}}}}),
            (Json{{"ok", nullptr}}));
  // Logical and inner size agree here only because the scale factor is 1, which is checked below.
  EXPECT_EQ(*invoke("main", "plugin:window|inner_size"), (Json{{"ok", {{"width", 340}, {"height", 549}}}}));
  auto all = invoke("main", "plugin:window|get_all_windows");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["ok"], (Json{"main", "tray"}));
  auto monitors = invoke("main", "plugin:window|available_monitors");
  ASSERT_TRUE(monitors);
  // The private desktop has two monitors; the primary one is at the origin with 1920 by 1080, and
  // other tests compute positions from that.
  EXPECT_EQ((*monitors)["ok"].size(), 2u);
  auto primary = invoke("main", "plugin:window|primary_monitor");
  EXPECT_EQ((*primary)["ok"]["position"], (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ((*primary)["ok"]["size"], (Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(*invoke("main", "plugin:window|scale_factor"), (Json{{"ok", 1.0}}));
  EXPECT_EQ(*invoke("main", "plugin:window|show", {{"label", "nobody"}}), (Json{{"err", "window not found: nobody"}}));
}

TEST_F(DesktopShell, CreatedWindowsLoadTheirPageAndCloseWithTheirEvents) {
  auto made = invoke("main", "plugin:webview|create_webview_window",
                     {{"options", {{"label", "aichat"}, {"url", "aichat.html"}, {"title", "AI"}, {"width", 300},
                                   {"height", 200}, {"visible", false}, {"decorations", false}}}});
  ASSERT_EQ(*made, (Json{{"ok", {{"label", "aichat"}}}}));
  ASSERT_TRUE(run_->wait_page("aichat"));
  // The page learns its own label through the bridge object, so this shows that the new window got
  // its own identity and not main's.
  EXPECT_EQ(*run_->js("aichat", "return window.__ORBITANE__.window.label;"), "aichat");
  // Made hidden, its page shows it once ready.
  EXPECT_TRUE(run_->wait_js("aichat", "return (await window.__ORBITANE__.core.invoke('plugin:window|is_visible')) === true;"));
  // The label alone is enough to be refused. The existing window is left as it is, which the close
  // below relies on.
  auto again = invoke("main", "plugin:webview|create_webview_window", {{"options", {{"label", "aichat"}}}});
  EXPECT_EQ(*again, (Json{{"err", "a window with the label `aichat` already exists"}}));
  auto bad = invoke("main", "plugin:webview|create_webview_window", {{"options", {{"label", "a b"}}}});
  EXPECT_TRUE(bad->contains("err"));
  EXPECT_EQ(*invoke("main", "plugin:window|close", {{"label", "aichat"}}), (Json{{"ok", nullptr}}));
  // Closing has finished by the time its answer arrives, so no waiting is needed here.
  EXPECT_EQ(run_->app().window("aichat"), nullptr);
  // Taken after the close, so the log holds both the creation and the end of the window.
  auto events = run_->backend().emitted();
  auto has = [&](const std::string& e) {
    return std::ranges::find(events, std::pair<std::string, Json>{e, {{"label", "aichat"}}}) != events.end();
  };
  EXPECT_TRUE(has("orbitane://window-created"));
  EXPECT_TRUE(has("orbitane://destroyed"));
}

// The window states, limits, placement and icon a page asks for, through GTK and the window
// manager.
TEST_F(DesktopShell, WindowStatesPlacementAndIconThroughTheWindowManager) {
  const Json w = {{"label", "workbench-7"}};
  auto made = invoke("main", "plugin:webview|create_webview_window",
                     {{"options", {{"label", "workbench-7"}, {"url", "aichat.html"}, {"width", 400}, {"height", 300}, {"visible", true}}}});
  ASSERT_EQ(*made, (Json{{"ok", {{"label", "workbench-7"}}}}));
  auto call = [&](const std::string& cmd, Json args) {
    // The arguments are a copy, so the label can be added freely. An empty {} arrives as null and
    // becomes an object with this assignment.
    args["label"] = "workbench-7";
    return *invoke("main", cmd, args);
  };
  // Asks until the answer equals the wanted value, for up to 10 seconds, because the window
  // manager carries out state changes later than the call that asks for them.
  auto eventually = [&](const std::string& cmd, const Json& want) {
    // The wanted value is written twice: first to its JSON text, then that text as a quoted
    // string. For true the script compares JSON.stringify(answer) with "true".
    const std::string js = "return JSON.stringify(await window.__ORBITANE__.core.invoke(" + to_compact(Json(cmd)) +
                           ", {label: 'workbench-7'})) === " + to_compact(Json(to_compact(want))) + ";";
    return run_->wait_js("main", js, std::chrono::seconds(10));
  };
  // The window must be on screen before the window manager can act on it, so the rest waits for
  // that.
  EXPECT_TRUE(eventually("plugin:window|is_visible", true));
  // The window was made 400 by 300, below this minimum in both directions, so it has to grow.
  EXPECT_EQ(call("plugin:window|set_min_size", {{"value", {{"Logical", {{"width", 500}, {"height", 350}}}}}}), (Json{{"ok", nullptr}}));
  // The window manager grows it to its minimum first; centring takes the size it has then.
  EXPECT_TRUE(run_->wait_js("main", "return (await window.__ORBITANE__.core.invoke('plugin:window|inner_size', {label: 'workbench-7'})).width >= 500;",
                            std::chrono::seconds(10)));
  EXPECT_EQ(call("plugin:window|center", {}), (Json{{"ok", nullptr}}));
  // The window's middle must lie near the middle of the primary monitor, 1920 / 2 = 960 and 1080 /
  // 2 = 540. A width of 500 at x = 710 gives 710 + 250 = 960. The tolerance is wider downwards, 40
  // against 12.
  EXPECT_TRUE(run_->wait_js("main",
                            "const p = await window.__ORBITANE__.core.invoke('plugin:window|outer_position', {label: 'workbench-7'});"
                            "const s = await window.__ORBITANE__.core.invoke('plugin:window|outer_size', {label: 'workbench-7'});"
                            "return Math.abs(p.x + s.width / 2 - 960) <= 12 && Math.abs(p.y + s.height / 2 - 540) <= 40;",
                            std::chrono::seconds(10)));
  // The page starts below the frame's top edge.
  EXPECT_TRUE(run_->wait_js("main",
                            "const i = await window.__ORBITANE__.core.invoke('plugin:window|inner_position', {label: 'workbench-7'});"
                            "const o = await window.__ORBITANE__.core.invoke('plugin:window|outer_position', {label: 'workbench-7'});"
                            "return i.y >= o.y && i.x >= o.x;",
                            std::chrono::seconds(10)));
  EXPECT_EQ(call("plugin:window|maximize", {}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually("plugin:window|is_maximized", true));
  // Sent only once the maximized state has been seen; a toggle based on a state not yet applied
  // could go the wrong way.
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize", {}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually("plugin:window|is_maximized", false));
  EXPECT_EQ(call("plugin:window|set_fullscreen", {{"value", true}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually("plugin:window|is_fullscreen", true));
  EXPECT_EQ(call("plugin:window|set_fullscreen", {{"value", false}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually("plugin:window|is_fullscreen", false));
  auto pointer = *invoke("main", "plugin:window|cursor_position");
  // A real desktop has a pointer, unlike browser mode, where the same call is an error. Its place
  // is not fixed, so only the type is checked.
  EXPECT_TRUE(pointer["ok"]["x"].is_number_integer()) << pointer;
  EXPECT_EQ(call("plugin:window|set_resizable", {{"value", false}}), (Json{{"ok", nullptr}}));
  // The refusal in the next check depends on this flag, so the test first waits until it has taken
  // effect.
  EXPECT_TRUE(eventually("plugin:window|is_resizable", false));
  EXPECT_EQ(call("plugin:window|start_resize_dragging", {{"value", "East"}}), (Json{{"err", "the window is not resizable"}}));
  // Four pixels, 16 bytes for 2 by 2: red, green, blue and one fully transparent.
  auto icon = *invoke("main", "plugin:image|new", {{"rgba", Json::array({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 0})}, {"width", 2}, {"height", 2}});
  ASSERT_TRUE(icon["ok"].is_number()) << icon;
  EXPECT_EQ(call("plugin:window|set_icon", {{"value", icon["ok"]}}), (Json{{"ok", nullptr}}));
  // Removed again, since other tests of the suite expect only main and tray in the window list.
  EXPECT_EQ(*invoke("main", "plugin:window|close", w), (Json{{"ok", nullptr}}));
}

// A window property of the X server as text.
std::string x_text(const std::string& display, std::uint32_t window, const char* name) {
  // Opens its own connection for each call, so nothing has to be kept between calls.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  std::string out;
  if (a) {
    // Accepts a property of any type, as titles are not plain strings on every desktop. It reads
    // at most 1024 units of 32 bits, that is 4096 bytes, and longer text is cut.
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, a->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    // The value has no closing NUL, so its length comes from the reply. A missing property has
    // length 0 and gives an empty string.
    if (r) out.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(xcb_get_property_value_length(r)));
    free(r);
    free(a);
  }
  xcb_disconnect(c);
  return out;
}

TEST_F(DesktopShell, EachCatalogueKindIsMadeExactlyAsAsked) {
  const std::string display = test::desktop_shell_session()->display();
  for (const auto& [what, o] : test_windows::catalogue_cases()) {
    const std::string label = o["label"];
    // A signed-in main page pre-creates some of these kinds hidden a while after its start: such a
    // window goes first, so each case makes its own.
    Json made;
    // Three attempts: if a window of this label already exists, it is destroyed and the creation
    // repeated. Any other error leaves the loop and is reported by the assertion below.
    for (int i = 0; i < 3; ++i) {
      made = *invoke("main", "plugin:webview|create_webview_window", {{"options", o}});
      if (!made.contains("err") || made["err"].get<std::string>().find("already exists") == std::string::npos) break;
      (void)invoke("main", "plugin:window|destroy", {{"label", label}});
    }
    ASSERT_EQ(made, (Json{{"ok", {{"label", label}}}})) << what;
    auto w = run_->app().window(label);
    ASSERT_NE(w, nullptr) << what;
    // Compares the configuration the window was made with against the options of the case; the
    // checks after it look at the native window and the page.
    test_windows::expect_config(*w, o, what);
    // The native window carries the title; the page its address with the query.
    EXPECT_EQ(x_text(display, static_cast<std::uint32_t>(*w->native_handle()), "_NET_WM_NAME"), o["title"]) << what;
    // The theme it was made with is checked where no page runs (the window catalogue's test): here
    // the page may have set its own before this line reads it.
    ASSERT_TRUE(run_->wait_page(label)) << what;
    EXPECT_EQ(*run_->js(label, "return location.href;"), "app://localhost/" + o["url"].get<std::string>()) << what;
    EXPECT_EQ(*run_->js(label, "return window.__ORBITANE__.window.label;"), label) << what;
    // A maximized window takes its size from the screen, so the requested width and height say
    // nothing about it.
    if (!o["maximized"].get<bool>()) {
      auto size = w->inner_size();
      ASSERT_TRUE(size) << what;
      EXPECT_EQ((Json{size->width, size->height}), (Json{o["width"], o["height"]})) << what;
    }
    // Only cases that name a position are checked for one; the others are placed by the program or
    // the window manager.
    if (o.contains("x")) {
      auto at = invoke(label, "plugin:window|outer_position");
      EXPECT_EQ((*at)["ok"], (Json{{"x", o["x"]}, {"y", o["y"]}})) << what;
    }
    // Made hidden: a page of the interface shows its window once ready, a pre-created one never.
    if (!o["visible"].get<bool>() && o["url"].get<std::string>().find("preWarm=1") != std::string::npos) {
      // Gives the page time to show itself by mistake. An immediate check would pass even if it
      // did so a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(w->is_visible(), Result<bool>(false)) << what;
    }
    // Each case ends by closing its window, so that the next one starts from main and tray.
    // Showing it afterwards must fail, which proves that its label is free again.
    ASSERT_EQ(*invoke("main", "plugin:window|close", {{"label", label}}), (Json{{"ok", nullptr}})) << what;
    EXPECT_EQ(*invoke("main", "plugin:window|show", {{"label", label}}), (Json{{"err", "window not found: " + label}})) << what;
  }
}

TEST_F(DesktopShell, BadAndDuplicateLabelsAreRefused) {
  // A slash, a path, 129 letters and a dot. The third consists of letters only, so it is its
  // length that is refused.
  for (const std::string& label : std::vector<std::string>{"a/b", "../main", std::string(129, 'x'), "a.b"}) {
    auto r = invoke("main", "plugin:webview|create_webview_window", {{"options", {{"label", label}, {"visible", false}}}});
    ASSERT_TRUE(r);
    EXPECT_NE((*r)["err"].get<std::string>().find("invalid window label"), std::string::npos) << label;
  }
  // The tray counts as an existing window although it is hidden.
  EXPECT_EQ(*invoke("main", "plugin:webview|create_webview_window", {{"options", {{"label", "tray"}}}}),
            (Json{{"err", "a window with the label `tray` already exists"}}));
}

TEST_F(DesktopShell, APageThatListensForCloseRequestsDecidesOnThem) {
  ASSERT_EQ(*invoke("main", "plugin:webview|create_webview_window",
                    {{"options", {{"label", "hmi-popup"}, {"url", "hmi-popup.html"}, {"title", "Closing"}, {"visible", true}}}}),
            (Json{{"ok", {{"label", "hmi-popup"}}}}));
  ASSERT_TRUE(run_->wait_page("hmi-popup"));
  // Once a page listens for close requests, closing turns into a question to it. The handler only
  // counts and never closes, so the window has to stay.
  ASSERT_TRUE(run_->js("hmi-popup",
                       "window.__asked = 0; await window.__ORBITANE__.event.listen('orbitane://close-requested', () => {"
                       " window.__asked++; }); return 0;"));
  // Close answers ok even though the window stays: the answer says that the request was passed on,
  // not that the window is gone.
  EXPECT_EQ(*invoke("main", "plugin:window|close", {{"label", "hmi-popup"}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(run_->wait_js("hmi-popup", "return window.__asked === 1;"));
  EXPECT_NE(run_->app().window("hmi-popup"), nullptr);
  // Closed for good, it goes (its own page would not live to hear the answer).
  EXPECT_EQ(*invoke("main", "plugin:window|destroy", {{"label", "hmi-popup"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(run_->app().window("hmi-popup"), nullptr);
}

TEST_F(DesktopShell, AMenuFromThePageOpensAndItsChoiceReachesThePageChannel) {
  // The menu opens at a place inside main, so main has to be on screen first.
  ASSERT_EQ(*invoke("main", "plugin:window|show"), (Json{{"ok", nullptr}}));
  // The creation answers a list whose first item is the menu's resource id, and popup needs that
  // id. Choices arrive through the channel and are collected in window.__chosen, where the test
  // can read them later.
  auto made = run_->js("main",
                       "window.__chosen = []; const ch = new window.__ORBITANE__.core.Channel((m) => window.__chosen.push(m));"
                       "const [rid] = await window.__ORBITANE__.core.invoke('plugin:menu|new', {kind: 'Menu', options: {items: ["
                       "{id: 'open', text: 'Open'}, {item: 'Separator'}, {id: 'keep', text: 'Keep', checked: false}]}, handler: ch});"
                       "await window.__ORBITANE__.core.invoke('plugin:menu|popup', {rid, kind: 'Menu', at: {Logical: {x: 5, y: 5}}});"
                       "return rid;");
  ASSERT_TRUE(made && made->is_number()) << (made ? made->dump() : made.error());
  // The first entry, chosen from the keyboard through the X server.
  auto d = platform::x11_display({test::desktop_shell_session()->display()});
  auto input = platform::make_linux_input(d);
  bool got = false;
  // The menu may not take the keyboard yet when the first keys are sent, so Down and Enter are
  // repeated until a choice arrives. Each of the up to 50 rounds waits 100 ms before the keys and
  // up to 300 ms after them.
  for (int i = 0; i < 50 && !got; ++i) {
    std::vector<platform::InputEvent> ev = {platform::InputEvent::key_down(platform::Key::of(platform::NamedKey::down)),
                                            platform::InputEvent::key_up(platform::Key::of(platform::NamedKey::down)),
                                            platform::InputEvent::key_down(platform::Key::of(platform::NamedKey::enter)),
                                            platform::InputEvent::key_up(platform::Key::of(platform::NamedKey::enter))};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(input->send(ev));
    got = run_->wait_js("main", "return window.__chosen.length > 0;", std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(got);
  // Exactly one message, the id of the first entry. The separator and the checkable entry after it
  // play no part.
  EXPECT_EQ(*run_->js("main", "return window.__chosen;"), (Json{"open"}));
  ASSERT_TRUE(invoke("main", "plugin:window|hide"));
}

// The user's database file under the program's data folder once the sign-in opened it.
std::filesystem::path user_database(const std::filesystem::path& data) {
  // Searches the whole tree again in each round, for about 10 seconds, because the folder of the
  // user is made only during the sign-in. An empty path means that nothing was found.
  for (int i = 0; i < 200; ++i) {
    // The forms with an error code are used since the program is writing there at the same time: a
    // directory that vanishes ends this round and does not throw.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "database.sqlite") return it->path();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The screen's pixels under a rectangle, written as PNG.
Status write_screen_png(const std::string& display, int left, int top, int width, int height, const std::filesystem::path& png) {
  X x(display);
  // Reads from the root window, so the picture holds what is really on screen, including anything
  // that covers the program's window. The rectangle has to lie within the screen, or the server
  // refuses it.
  auto* r = xcb_get_image_reply(x.c,
                                xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, static_cast<int16_t>(left), static_cast<int16_t>(top),
                                              static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
                                nullptr);
  if (!r) return fail_text("the X server gave no image");
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  platform::RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), platform::PixelBytes(n * 4)};
  // Four bytes for each pixel are required before the conversion reads them. On a screen with
  // 16-bit colour the data would be only half as long and the copy would run past its end.
  const bool whole = static_cast<std::size_t>(xcb_get_image_data_length(r)) >= n * 4;
  if (whole) platform::bgrx_to_rgba(xcb_get_image_data(r), image.pixels.data(), n);
  // Released before either way out; the pixels needed have been copied by then.
  free(r);
  if (!whole) return fail_text("the X server's image is not 32 bits a pixel");
  std::filesystem::create_directories(png.parent_path());
  std::FILE* f = std::fopen(png.c_str(), "wb");
  if (!f) return fail("cannot write {}", png.string());
  // The result is kept so that the file is closed whether or not the writing succeeded.
  auto st = desktop::write_png(f, image, 6);
  std::fclose(f);
  return st;
}

// A signed-in user's main window with a flow in its list, the pointer shortcut pressed on the
// keyboard, and the quit from the tray menu: one application, ended by that quit.
// The settings panel from the main window's menu in WebKit: a combination typed on the X server
// is recorded and the main window's system-wide shortcut moves to it.
TEST_F(DesktopSignedIn, TheSettingsPanelRecordsAShortcutTypedOnTheDesktop) {
  // The clicks wait for their elements: each script answers false until the element is there, and
  // clicks it in the run that answers true.
  ASSERT_TRUE(run_->wait_js("main", "const m = document.querySelector('[data-main-menu]'); if (!m) return false; m.click(); return true;"));
  ASSERT_TRUE(run_->wait_js("main", "const b = document.querySelector('[data-menu-item=\"settings\"]'); if (!b) return false; b.click(); return true;"));
  ASSERT_TRUE(run_->wait_js("main", "return !!document.querySelector('[data-settings-panel]');"));
  (void)invoke("main", "plugin:window|set_focus");
  // Keys sent through the X server go to the window that has the focus. Without this wait they
  // could reach another window and the field would record nothing.
  ASSERT_TRUE(run_->wait_js("main", "return (await window.__ORBITANE__.core.invoke('plugin:window|is_focused')) === true;"));
  ASSERT_TRUE(run_->wait_js("main", "const f = document.querySelector('[data-shortcut=\"shortcutProductWindow\"]'); f.focus(); return document.activeElement === f;"));
  auto input = platform::make_linux_input(platform::x11_display({test::desktop_shell_session()->display()}));
  const auto ctrl = platform::Key::of(platform::NamedKey::control), shift = platform::Key::of(platform::NamedKey::shift);
  const auto k = platform::Key::of(U'k');
  // K alone records nothing; with Ctrl and Shift held it does.
  const std::vector<platform::InputEvent> alone = {platform::InputEvent::key_down(k), platform::InputEvent::key_up(k)};
  // The modifiers go down before K and come up after it, as a hand would do it, so that K is seen
  // with both held.
  const std::vector<platform::InputEvent> combo = {platform::InputEvent::key_down(ctrl), platform::InputEvent::key_down(shift),
                                                   platform::InputEvent::key_down(k),    platform::InputEvent::key_up(k),
                                                   platform::InputEvent::key_up(shift),  platform::InputEvent::key_up(ctrl)};
  // Sent before the combination: if K alone were taken as a shortcut, the field might stop
  // recording and the check below would not find Ctrl+Shift+K.
  ASSERT_TRUE(input->send(alone));
  ASSERT_TRUE(input->send(combo));
  EXPECT_TRUE(run_->wait_js("main", "return JSON.parse(localStorage.getItem('settings')).shortcutProductWindow === 'Ctrl+Shift+K';"));
  // The setting is stored first and the registration with the X server follows, so it is awaited
  // for up to 10 seconds.
  for (int i = 0; i < 200 && !platform_->global_shortcuts->is_registered("Ctrl+Shift+K"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(platform_->global_shortcuts->is_registered("Ctrl+Shift+K"));
  // Moving the shortcut must also give up the former one, or both combinations would open the
  // window.
  EXPECT_FALSE(platform_->global_shortcuts->is_registered("Alt+D"));
  auto at = invoke("main", "plugin:window|outer_position");
  auto size = invoke("main", "plugin:window|inner_size");
  ASSERT_TRUE(at && at->contains("ok") && size && size->contains("ok"));
  // After two animation frames the page has drawn its present state at least once, so the picture
  // does not show the one before.
  ASSERT_TRUE(run_->wait_js("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
  // The outer position is combined with the inner size. That fits because main has no frame, so
  // both describe the same rectangle.
  auto shot = write_screen_png(test::desktop_shell_session()->display(), (*at)["ok"]["x"], (*at)["ok"]["y"], (*size)["ok"]["width"],
                               (*size)["ok"]["height"], std::filesystem::path(ORBITANE_SCREENSHOT_DIR) / "settings-desktop.png");
  EXPECT_TRUE(shot) << shot.error();
  ASSERT_TRUE(run_->wait_js("main", "document.querySelector('[data-settings-close]')?.click(); return true;"));
  EXPECT_TRUE(run_->wait_js("main", "return !document.querySelector('[data-settings-panel]');"));
}

TEST_F(DesktopSignedIn, TheListShowsAFlowThePointerShortcutPicksAndTheTrayQuits) {
  // The file appears only after the sign-in has opened the user's data, which the suite's first
  // start has done or is about to finish.
  const auto db = user_database(data_->path());
  ASSERT_FALSE(db.empty());
  // Writes a flow straight into the database, with a daily plan for 23:59, and then sends the
  // event that makes the list load again. The eighth value serves as both the creation and the
  // update time.
  auto stored = run_->js("main",
                         "const db = await window.__ORBITANE__.sql.Database.load(" + to_compact(Json("sqlite:" + db.string())) + ");"
                         "const now = new Date().toISOString();"
                         "await db.execute('INSERT INTO flows (id, name, description, category, icon, canvas_data, flow_config, created_at,"
                         " updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)', ['flow-d-1', '周报汇总', '', '办公', 'ph:note',"
                         " JSON.stringify({nodes: []}), JSON.stringify({shortId: 'DS0001', executionPlanList: [{id: 'p1', type: 'daily',"
                         " time: '23:59'}]}), now]);"
                         "await window.__ORBITANE__.event.emit('flow-list-changed', {source: 'test'}); return true;");
  ASSERT_TRUE(stored) << stored.error();
  // The status line shows the next run only if the row was read and its plan understood, so this
  // covers the whole way from the database to the page.
  ASSERT_TRUE(run_->wait_js("main", "return /^下次执行：/.test(document.querySelector('[data-flow=\"flow-d-1\"] [data-status-line]')?.textContent ?? '');",
                            std::chrono::seconds(15)));
  // What the user sees, for a person to look at beside the browser's screenshots.
  auto at = invoke("main", "plugin:window|outer_position");
  auto size = invoke("main", "plugin:window|inner_size");
  ASSERT_TRUE(at && at->contains("ok") && size && size->contains("ok"));
  ASSERT_TRUE(run_->wait_js("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
  auto shot = write_screen_png(test::desktop_shell_session()->display(), (*at)["ok"]["x"], (*at)["ok"]["y"], (*size)["ok"]["width"],
                               (*size)["ok"]["height"], std::filesystem::path(ORBITANE_SCREENSHOT_DIR) / "main-window-desktop.png");
  EXPECT_TRUE(shot) << shot.error();

  // The page took the pointer shortcut on the X server; pressed there, it starts the pick.
  for (int i = 0; i < 200 && !platform_->global_shortcuts->is_registered("Alt+X"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Needed before the keys are sent: a press on the X server that nobody has registered would be
  // lost.
  ASSERT_TRUE(platform_->global_shortcuts->is_registered("Alt+X"));
  auto& screen = dynamic_cast<platform::SimPickerScreen&>(*platform_->picker_screen);
  // A window with an OK button under the pointer, for the pick to take.
  auto& tree = dynamic_cast<platform::SimAccessibility&>(*platform_->accessibility);
  platform::SimElement form;
  form.info = {.name = "Form", .control_type = platform::control_type::window, .rect = platform::ElementRect{0, 0, 400, 300}};
  platform::SimElement ok;
  ok.info = {.name = "OK", .automation_id = "ok", .control_type = platform::control_type::button, .rect = platform::ElementRect{20, 150, 70, 20}};
  // The inner call adds the form under the desktop and returns its id, which the outer call uses
  // as the parent of the button.
  tree.add(tree.add(platform::SimAccessibility::kDesktop, form), ok);
  // The button spans x from 20 to 90 and y from 150 to 170, so the pointer at 30, 160 is inside it
  // as well as inside the form. The pick has to choose the button, the inner one of the two.
  screen.move(30, 160);
  auto input = platform::make_linux_input(platform::x11_display({test::desktop_shell_session()->display()}));
  const auto alt = platform::Key::of(platform::NamedKey::alt), x = platform::Key::of(U'x');
  const std::vector<platform::InputEvent> press = {platform::InputEvent::key_down(alt), platform::InputEvent::key_down(x),
                                                   platform::InputEvent::key_up(x), platform::InputEvent::key_up(alt)};
  // Typed on the X server and not in the page, so the press takes the way of a system-wide
  // shortcut.
  ASSERT_TRUE(input->send(press));
  for (int i = 0; i < 200 && screen.sessions() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One press must start one pick, not several.
  EXPECT_EQ(screen.sessions(), 1);

  // A click picks the button: the pointer popup opens beside it, naming it, as the user sees it.
  screen.set_left(true);
  // Keeps the button down for a moment, so that the press can be noticed before the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  screen.set_left(false);
  ASSERT_TRUE(run_->wait_page("kitepopup"));
  // The name on the popup comes from the simulated button, which ties the popup to the element
  // that was picked.
  ASSERT_TRUE(run_->wait_js("kitepopup", "return (document.querySelector('[data-target-name]')?.textContent ?? '').includes('OK');", std::chrono::seconds(15)));
  // The ball with its mini chat: the window takes that size.
  EXPECT_TRUE(run_->wait_js("kitepopup", "return window.innerWidth === 320 && window.innerHeight === 236;", std::chrono::seconds(10)))
      << run_->js("kitepopup", "return [window.innerWidth, window.innerHeight];").value_or(Json()).dump();
  ASSERT_TRUE(run_->wait_js("kitepopup", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
  auto popup_at = invoke("kitepopup", "plugin:window|outer_position");
  auto popup_size = invoke("kitepopup", "plugin:window|inner_size");
  ASSERT_TRUE(popup_at && popup_at->contains("ok") && popup_size && popup_size->contains("ok"));
  // Placed beside the button: its left edge 20 plus its width 70 plus a gap of 12 gives x = 102,
  // and the top edge is the button's own 150.
  EXPECT_EQ((*popup_at)["ok"], (Json{{"x", 20 + 70 + 12}, {"y", 150}}));
  auto popup_shot = write_screen_png(test::desktop_shell_session()->display(), (*popup_at)["ok"]["x"], (*popup_at)["ok"]["y"], (*popup_size)["ok"]["width"],
                                     (*popup_size)["ok"]["height"], std::filesystem::path(ORBITANE_SCREENSHOT_DIR) / "pointer-popup-desktop.png");
  EXPECT_TRUE(popup_shot) << popup_shot.error();

  // "退出" in the tray's menu ends the program, the pick waiting on the user included.
  ASSERT_TRUE(run_->wait_page("tray"));
  ASSERT_TRUE(run_->wait_js("tray", "const b = document.querySelector('[data-entry=\"quit\"]'); if (!b) return false; b.click(); return true;"));
  // Waits for the program to end and takes its exit code. The suite's application is gone after
  // this, so this test has to remain the last one of DesktopSignedIn.
  EXPECT_EQ(run_->join(), 0);
  // The pick's session was closed on the way out, which shows that quitting does not wait for the
  // user.
  EXPECT_EQ(screen.sessions(), 0);
}

TEST(DesktopFallback, WithoutADisplayTheProgramRunsInBrowserModeAndSaysSo) {
  test::TempDir data;
  RunOptions o = quiet_options(data.path());
  o.platform = platform::sim_platform();
  o.desktop = true;
  // A display number that no server is expected to use, so that opening it fails.
  o.gtk.display = ":65000";
  std::vector<std::string> lines;
  {
    // Declared before the application, so it is destroyed after it and still catches what the
    // program prints while ending.
    test::StdoutCapture out;
    auto a = assemble(o);
    ASSERT_TRUE(a) << a.error();
    // The cast succeeds only for the browser mode backend; with GTK it would give null.
    EXPECT_NE(dynamic_cast<shell::HeadlessBackend*>(&(*a)->backend()), nullptr);
    // Copied out inside the block, since the capture ends with it, and checked once the normal
    // output is back.
    lines = out.lines();
  }
  EXPECT_NE(std::ranges::find(lines, "No display could be opened: Orbitane runs in browser mode."), lines.end());
}

}  // namespace
}  // namespace orbitane::app
