// A workbench window in the desktop shell (GTK + WebKit under a private X desktop), opened cold
// against one taken from the pool, in the same run and interleaved (the order swaps every
// iteration, so the machine's load falls on both alike):
// - cold: `plugin:webview|create_webview_window` with the workbench's options, from main's page,
//   until the page has loaded and set its ready mark and the window it then shows is mapped;
// - pooled: the pre-created workbench (made hidden and out of the taskbar beforehand, its page
//   ready, untimed) handed out as the window manager does (`set_skip_taskbar(false)`, `show`)
//   until it is mapped.
// Both windows are closed (`destroy`) after each iteration. Reported: medians and their ratio.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "platform/platform.hpp"
#include "support/desktop_app.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The interface's options for a workbench window: opened for a flow, and pre-created.
struct WorkbenchOptions {
  Json cold, pooled;
};
WorkbenchOptions workbench_options() {
  std::ifstream in(std::string(ORBITANE_SOURCE_DIR) + "/tests/web/fixtures/windows.json");
  WorkbenchOptions out;
  for (const auto& c : Json::parse(in)) {
    if (c["kind"] != "workbench") continue;
    (c["request"].contains("preWarm") ? out.pooled : out.cold) = c["options"];
  }
  return out;
}

test::RunningDesktopApp& desktop_app() {
  static test::TempDir data;
  static test::RunningDesktopApp run([](shell::GtkOptions gtk) {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    app::RunOptions o;
    o.headless.announce = false;
    o.headless.handle_signals = false;
    o.gateway.port = 0;
    o.platform = platform::sim_platform();
    o.desktop = true;
    o.gtk = std::move(gtk);
    return app::assemble(o);
  });
  return run;
}

Result<Json> invoke(const std::string& cmd, const Json& args) {
  return desktop_app().js("main", "try { return {ok: await window.__ORBITANE__.core.invoke(" + to_compact(Json(cmd)) +
                                      ", " + to_compact(args) + ")}; } catch (e) { return {err: String(e)}; }");
}

bool ok(const Result<Json>& r) { return r && r->contains("ok"); }

// Whether the X server maps the window (the toplevel of the page's window).
bool mapped(xcb_connection_t* c, std::uint64_t xid) {
  auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(xid)), nullptr);
  const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return viewable;
}

const std::string kReady =
    "return document.readyState === 'complete' && location.href !== 'about:blank' &&"
    " document.getElementById('app')?.getAttribute('data-app-ready') === 'true';";

// Polls `done` every 2 ms for at most 30 s.
template <class F>
bool until(F done) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void BM_WorkbenchColdAgainstPooled(benchmark::State& state) {
  auto& run = desktop_app();
  if (!run.ok() || !run.wait_page("main") || !run.wait_js("main", "return !!window.__ORBITANE__;")) {
    state.SkipWithError(("the desktop shell did not start: " + run.error()).c_str());
    return;
  }
  const WorkbenchOptions opts = workbench_options();
  if (opts.cold.is_null() || opts.pooled.is_null()) {
    state.SkipWithError("no workbench options in the fixture");
    return;
  }
  xcb_connection_t* c = xcb_connect(test::desktop_shell_session()->display().c_str(), nullptr);
  std::vector<double> cold_ms, cold_ready_ms, pooled_ms;
  int n = 0;
  for (auto _ : state) {
    // The pooled window, made and ready beforehand (a fresh label, as the pool gives each).
    Json pooled = opts.pooled;
    const std::string pooled_label = "workbench-prewarm-" + std::to_string(1734600000000 + n) + "-b" + std::to_string(n);
    pooled["label"] = pooled_label;
    if (!ok(invoke("plugin:webview|create_webview_window", {{"options", pooled}})) ||
        !run.wait_js(pooled_label, kReady, std::chrono::seconds(30))) {
      state.SkipWithError("the pre-created workbench did not get ready");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its loading settles
    const std::string cold_label = opts.cold["label"];
    auto cold = [&] {
      const auto t0 = Clock::now();
      if (!ok(invoke("plugin:webview|create_webview_window", {{"options", opts.cold}}))) return false;
      auto w = run.app().window(cold_label);
      if (!w || !until([&] {
            auto r = run.js(cold_label, kReady, std::chrono::seconds(5));
            return r && *r == Json(true);
          }))
        return false;
      cold_ready_ms.push_back(ms_since(t0));
      auto xid = w->native_handle();
      if (!xid || !until([&] { return mapped(c, *xid); })) return false;
      cold_ms.push_back(ms_since(t0));
      return true;
    };
    auto pool = [&] {
      auto w = run.app().window(pooled_label);
      auto xid = w ? w->native_handle() : Result<std::uint64_t>(fail_text("gone"));
      if (!xid || mapped(c, *xid)) return false;
      const auto t0 = Clock::now();
      auto shown = run.js("main", "const label = " + to_compact(Json(pooled_label)) +
                                      "; const inv = window.__ORBITANE__.core.invoke;"
                                      " await inv('plugin:window|set_skip_taskbar', {label, value: false});"
                                      " await inv('plugin:window|show', {label}); return true;");
      if (!shown || *shown != Json(true) || !until([&] { return mapped(c, *xid); })) return false;
      pooled_ms.push_back(ms_since(t0));
      return true;
    };
    const bool cold_first = n % 2 == 0;
    bool fine = cold_first ? cold() && pool() : pool() && cold();
    for (const auto& label : {cold_label, pooled_label}) {
      if (run.app().window(label)) fine = ok(invoke("plugin:window|destroy", {{"label", label}})) && fine;
    }
    if (!fine) {
      state.SkipWithError("a workbench window did not show");
      break;
    }
    state.SetIterationTime((cold_ms.back() + pooled_ms.back()) / 1000.0);
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their web processes go
  }
  xcb_disconnect(c);
  const double cm = median(cold_ms), pm = median(pooled_ms);
  state.counters["cold_ms"] = cm;
  state.counters["cold_ready_ms"] = median(cold_ready_ms);
  state.counters["pooled_ms"] = pm;
  state.counters["cold_over_pooled"] = pm > 0 ? cm / pm : 0;
}
BENCHMARK(BM_WorkbenchColdAgainstPooled)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace
}  // namespace orbitane
