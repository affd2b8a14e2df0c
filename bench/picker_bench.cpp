// One hovering pass of the element picker over the GTK fixture's OK button (pointer read, element
// at the point, the walk up to its window, the highlight), against the pass's 30 ms period, and
// against a raw libatspi hit test of the same point (the deepest element under it, found from the
// fixture's frame with libatspi alone, cache cleared as the service reads afresh).
//   PickerPass:      the picker loop itself, with a clock that does not sleep: one iteration = one pass.
//   ServiceElementAt: the service's hit test alone (the windows searched, the active one first).
//   RawHitTest:      libatspi's descent from the frame.
// The service's client thread is idle while the raw loop runs.
#include <benchmark/benchmark.h>

#include "fixture_desktop.hpp"
#include "platform/linux/picker_screen.hpp"
#include "platform/linux/system_info.hpp"
#include "uia/picker.hpp"

namespace orbitane {
namespace {

struct Env {
  bench::FixtureDesktop d;
  std::shared_ptr<platform::SystemInfo> processes;
  std::shared_ptr<platform::PickerScreen> screen;
  std::int32_t x = 0, y = 0;  // the OK button's centre
  AtspiAccessible* frame = nullptr;
};

[[noreturn]] void die(const std::string& why) { bench::die("picker_bench", why); }

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    e->d = bench::start_fixture_desktop("picker_bench", {"labels=100", "buttons"});
    e->processes = platform::make_linux_system_info();
    e->screen = platform::make_linux_picker_screen(e->d.display);
    auto ok = e->d.tree->find_all(e->d.frame, platform::Scope::descendants, {.automation_id = "ok-button"}, 1);
    if (!ok || ok->empty()) die("the OK button was not found");
    auto info = e->d.tree->describe(ok->front(), platform::element_field::rect);
    if (!info || !info->rect) die("the OK button has no rectangle");
    e->x = info->rect->x + info->rect->width / 2;
    e->y = info->rect->y + info->rect->height / 2;
    auto input = platform::make_linux_input(e->d.display);
    platform::InputEvent move = platform::InputEvent::move(e->x, e->y);
    if (auto r = input->send({&move, 1}); !r) die(r.error());
    if (AtspiAccessible* app = bench::raw_fixture_app(e->d)) {
      e->frame = atspi_accessible_get_child_at_index(app, 0, nullptr);
      g_object_unref(app);
    }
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
  uia::Automation a{*e.d.tree, *e.processes};
  uia::Picker picker{a, *e.screen, *e.d.windows,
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
    auto at = e.d.tree->element_at(e.x, e.y);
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
