// The desktop shell under a private X desktop (Xvfb, openbox, D-Bus):
// - a bridge call's round trip from a page of the desktop shell (the WebKit message handler and its
//   reply) against the same call through browser mode's bridge (HTTP on loopback, keep-alive), in
//   the same run; the command is the cheapest there is (`plugin:app|version`, answered on the loop),
//   and a command as cheap whose body runs on the blocking pool (`plugin:app|gateway_address`);
// - process start to the first window painted, fresh home: the program started on the desktop
//   until the screen changes where its page placed the window (one start per iteration; measured
//   first, while no other window is on the screen). On a fresh home that window is the welcome
//   window, centred where `main` goes: `main` stays hidden until onboarding and a sign-in are done.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include "app/run.hpp"
#include "platform/platform.hpp"
#include "support/desktop_app.hpp"
#include "support/headless_app.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {

constexpr int kCallsPerIteration = 200;

app::RunOptions quiet(const std::filesystem::path& data) {
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  app::RunOptions o;
  o.headless.announce = false;
  o.headless.handle_signals = false;
  o.gateway.port = 0;
  o.platform = platform::sim_platform();
  return o;
}

// The screen's pixels from (x, y) to (x + 3, y): a few, since the empty desktop's pattern may
// match one colour of a page.
std::string pixels_at(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                                                 static_cast<int16_t>(y), 4, 1, ~0u),
                                nullptr);
  std::string v;
  if (r) v.assign(reinterpret_cast<const char*>(xcb_get_image_data(r)), static_cast<std::size_t>(xcb_get_image_data_length(r)));
  std::free(r);
  return v;
}

void BM_ProcessStartToFirstWindowPainted(benchmark::State& state) {
  std::string why;
  auto* session = test::desktop_shell_session(&why);
  if (!session) {
    state.SkipWithError(why.c_str());
    return;
  }
  xcb_connection_t* c = xcb_connect(session->display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The page centres its window (760 x 549) on the primary monitor (the first, 1920 x 1080): a
  // point inside it, off the middle.
  const int x = (1920 - 760) / 2 + 30, y = (1080 - 549) / 2 + 30;
  // What the empty desktop shows there.
  const std::string empty = pixels_at(c, root, x, y);
  for (auto _ : state) {
    // Nothing of the last start may be on the screen there.
    for (int i = 0; i < 200 && pixels_at(c, root, x, y) != empty; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pixels_at(c, root, x, y) != empty) {
      state.SkipWithError("the last start's window is still on the screen");
      break;
    }
    test::TempDir home;
    platform::SpawnOptions so;
    so.env = {{"XDG_DATA_HOME", (home.path() / "data").string()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()},
              {"XDG_RUNTIME_DIR", home.path().string()}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    const auto start = std::chrono::steady_clock::now();
    auto child = session->spawn(ORBITANE_EXE, {"--port=0", "--gateway-port=0"}, so);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      painted = pixels_at(c, root, x, y) != empty;
      if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (void)(*child)->terminate();
    (void)(*child)->wait();
    if (!painted) {
      state.SkipWithError("no window was painted within 30 s");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  xcb_disconnect(c);
}
BENCHMARK(BM_ProcessStartToFirstWindowPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

test::RunningDesktopApp& desktop_app() {
  static test::TempDir data;
  static test::RunningDesktopApp run([](shell::GtkOptions gtk) {
    app::RunOptions o = quiet(data.path());
    o.desktop = true;
    o.gtk = std::move(gtk);
    return app::assemble(o);
  });
  return run;
}

// `cmd` called kCallsPerIteration times in a row from main's page, timed in the page.
void page_calls(benchmark::State& state, const std::string& cmd) {
  auto& run = desktop_app();
  if (!run.ok() || !run.wait_page("main") ||
      !run.wait_js("main", "return !!window.__ORBITANE__;")) {
    state.SkipWithError("the desktop shell did not start");
    return;
  }
  const std::string loop = "const t0 = performance.now(); for (let i = 0; i < " + std::to_string(kCallsPerIteration) +
                           "; i++) await window.__ORBITANE__.core.invoke('" + cmd + "');"
                           " return performance.now() - t0;";
  double page_ms = 0;
  for (auto _ : state) {
    auto r = run.js("main", loop);
    if (!r || !r->is_number()) {
      state.SkipWithError("the page's calls failed");
      return;
    }
    page_ms += r->get<double>();
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  state.counters["us_per_call_in_page"] = page_ms * 1000.0 / static_cast<double>(state.iterations() * kCallsPerIteration);
}

void BM_DesktopShellCallRoundTrip(benchmark::State& state) { page_calls(state, "plugin:app|version"); }
BENCHMARK(BM_DesktopShellCallRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);

// A call whose body runs on the blocking pool (as every SQL call does): the hop to the pool and the
// answer's way back to the loop, which alone may reply to the page.
void BM_DesktopShellPoolCallRoundTrip(benchmark::State& state) { page_calls(state, "plugin:app|gateway_address"); }
BENCHMARK(BM_DesktopShellPoolCallRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BrowserModeCallRoundTrip(benchmark::State& state) {
  static test::TempDir data;
  auto a = app::assemble(quiet(data.path()));
  if (!a) {
    state.SkipWithError(a.error().c_str());
    return;
  }
  test::RunningApp run(std::move(*a));
  auto client = run.client();
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  const std::string token = run.window_token("main");
  httplib::Headers h = {{"Authorization", "Bearer " + token}, {"Origin", run.backend().own_origin()}};
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      auto r = client->Post("/ipc/plugin:app|version", h, "{}", "application/json");
      if (!r || r->status != 200) {
        state.SkipWithError("the call failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_BrowserModeCallRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);


}  // namespace
}  // namespace orbitane
