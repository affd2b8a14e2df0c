// One hovering pass of the element picker over the GTK fixture's OK button (pointer read, element
// at the point, the walk up to its window, the highlight), against the pass's 30 ms period, and
// against a raw libatspi hit test of the same point (the deepest element under it, found from the
// fixture's frame with libatspi alone, cache cleared as the service reads afresh).
//   PickerPass:      the picker loop itself, with a clock that does not sleep: one iteration = one pass.
//   ServiceElementAt: the service's hit test alone (the windows searched, the active one first).
//   RawHitTest:      libatspi's descent from the frame.
// The service's client thread is idle while the raw loop runs.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/picker_screen.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/uia_fixture.hpp"
#include "uia/picker.hpp"

namespace orbitane {
namespace {

struct Env {
  std::unique_ptr<test::DesktopSession> session;
  std::unique_ptr<test::UiaFixture> fixture;
  std::shared_ptr<platform::X11Display> display;
  std::shared_ptr<platform::TopLevelWindows> windows;
  std::shared_ptr<platform::Accessibility> tree;
  std::shared_ptr<platform::SystemInfo> processes;
  std::shared_ptr<platform::PickerScreen> screen;
  std::int32_t x = 0, y = 0;  // the OK button's centre
  AtspiAccessible* frame = nullptr;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "picker_bench: %s\n", why.c_str());
  std::exit(1);
}

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    test::DesktopSession::Options o;
    o.monitors = 1;
    o.accessibility = true;
    auto s = test::DesktopSession::start(o);
    if (!s) die(s.error());
    e->session = std::move(*s);
    e->session->export_environment();
    auto f = test::UiaFixture::start(*e->session, {.title = "Bench Fixture", .scenes = {"labels=100", "buttons"}});
    if (!f) die(f.error());
    e->fixture = std::move(*f);
    e->display = platform::x11_display({e->session->display()});
    e->windows = platform::make_linux_top_level_windows(e->display);
    e->tree = platform::make_linux_accessibility(e->windows);
    e->processes = platform::make_linux_system_info();
    e->screen = platform::make_linux_picker_screen(e->display);
    auto frame = e->fixture->wait_visible(*e->tree);
    if (!frame) die(frame.error());
    auto ok = e->tree->find_all(*frame, platform::Scope::descendants, {.automation_id = "ok-button"}, 1);
    if (!ok || ok->empty()) die("the OK button was not found");
    auto info = e->tree->describe(ok->front(), platform::element_field::rect);
    if (!info || !info->rect) die("the OK button has no rectangle");
    e->x = info->rect->x + info->rect->width / 2;
    e->y = info->rect->y + info->rect->height / 2;
    auto input = platform::make_linux_input(e->display);
    platform::InputEvent move = platform::InputEvent::move(e->x, e->y);
    if (auto r = input->send({&move, 1}); !r) die(r.error());
    AtspiAccessible* desktop = atspi_get_desktop(0);
    for (gint i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n && !e->frame; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!app) continue;
      if (atspi_accessible_get_process_id(app, nullptr) == e->fixture->pid()) {
        e->frame = atspi_accessible_get_child_at_index(app, 0, nullptr);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!e->frame) die("the fixture's frame was not found through libatspi");
    return e;
  }();
  return *e;
}

// Each wait of the loop is one iteration of the benchmark; the run ends when the benchmark does.
class PassClock final : public uia::PickerClock {
 public:
  explicit PassClock(benchmark::State& s) : s_(s) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::milliseconds) override { return s_.KeepRunning(); }

 private:
  benchmark::State& s_;
};

void BM_PickerPass(benchmark::State& state) {
  Env& e = env();
  PassClock clock(state);
  uia::Automation a{*e.tree, *e.processes};
  uia::Picker picker{a, *e.screen, *e.windows,
                     [](uia::Automation& a, const platform::Element& el) -> Result<uia::UiaElementInfo> {
                       return uia::element_basic_info(a, el);
                     },
                     clock};
  auto r = uia::run_picker_loop(picker);
  if (!r) state.SkipWithError(r.error().c_str());
  else if (*r) state.SkipWithError("the hovering loop picked something");
  state.counters["budget_ms"] = 30;
}

void BM_ServiceElementAt(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto at = e.tree->element_at(e.x, e.y);
    if (!at || !*at) state.SkipWithError("nothing at the point");
    benchmark::DoNotOptimize(at);
  }
}

void BM_RawHitTest(benchmark::State& state) {
  Env& e = env();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  for (auto _ : state) {
    atspi_accessible_clear_cache(desktop);
    AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(e.frame));
    for (int depth = 0; depth < 64; ++depth) {
      AtspiComponent* c = atspi_accessible_get_component_iface(at);
      if (!c) break;
      AtspiAccessible* child = atspi_component_get_accessible_at_point(c, e.x, e.y, ATSPI_COORD_TYPE_SCREEN, nullptr);
      g_object_unref(c);
      if (!child || child == at) {
        if (child) g_object_unref(child);
        break;
      }
      g_object_unref(at);
      at = child;
    }
    benchmark::DoNotOptimize(at);
    g_object_unref(at);
  }
  g_object_unref(desktop);
}

// Interleaved, so that the machine's load falls on all three alike.
BENCHMARK(BM_PickerPass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ServiceElementAt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawHitTest)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PickerPass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ServiceElementAt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawHitTest)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace orbitane
