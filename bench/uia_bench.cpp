// Basic records of 1,000 elements of the GTK fixture (a pane of labels) read through the
// accessibility service, against a raw libatspi loop in the same process reading the same
// properties (name, role, accessible id, attributes, screen extents).
//   raw_fresh: libatspi's cache cleared each round, as the service does (it reads afresh);
//   raw_cached: libatspi's cache kept between rounds (the fastest it can go, stale values and all).
// The service's client thread is idle while the raw loop runs, so libatspi is never used from two
// threads at once.
#include <benchmark/benchmark.h>

#include "fixture_desktop.hpp"

namespace orbitane {
namespace {

namespace field = platform::element_field;

struct Env {
  bench::FixtureDesktop d;
  std::vector<platform::Element> labels;
  std::vector<AtspiAccessible*> raw;
};

[[noreturn]] void die(const std::string& why) { bench::die("uia_bench", why); }

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    e->d = bench::start_fixture_desktop("uia_bench", {"labels=1000"});
    auto labels = e->d.tree->find_all(e->d.frame, platform::Scope::descendants, {.control_type = platform::control_type::text}, 0);
    if (!labels || labels->size() < 1000) die("the labels were not found");
    e->labels = std::move(*labels);
    e->labels.resize(1000);
    // The same labels for the raw loop, found with libatspi alone (already initialised by the
    // service, whose thread is idle now).
    if (AtspiAccessible* app = bench::raw_fixture_app(e->d)) {
      AtspiCollection* c = atspi_accessible_get_collection_iface(app);
      GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
      AtspiRole label = ATSPI_ROLE_LABEL;
      g_array_append_val(roles, label);
      AtspiMatchRule* rule = atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                  roles, ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
      GArray* m = atspi_collection_get_matches(c, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1000, TRUE, nullptr);
      for (guint k = 0; m && k < m->len; ++k) e->raw.push_back(g_array_index(m, AtspiAccessible*, k));
      g_object_unref(rule);
      g_array_unref(roles);
      g_object_unref(c);
      g_object_unref(app);
    }
    if (e->raw.size() != 1000) die("the raw loop found " + std::to_string(e->raw.size()) + " labels");
    return e;
  }();
  return *e;
}

void BM_ServiceBasicInfo(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto infos = e.d.tree->describe_all(e.labels, field::basic);
    if (!infos.front()) state.SkipWithError(infos.front().error().c_str());
    benchmark::DoNotOptimize(infos);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void raw_round(const std::vector<AtspiAccessible*>& raw) {
  for (AtspiAccessible* a : raw) {
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(a, &err);
    benchmark::DoNotOptimize(role);
    g_free(atspi_accessible_get_name(a, nullptr));
    g_free(atspi_accessible_get_accessible_id(a, nullptr));
    if (GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr)) g_hash_table_unref(attrs);
    if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
      g_free(atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr));
      g_object_unref(c);
    }
    if (err) g_error_free(err);
  }
}

void BM_RawFresh(benchmark::State& state) {
  Env& e = env();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  for (auto _ : state) {
    atspi_accessible_clear_cache(desktop);
    raw_round(e.raw);
  }
  g_object_unref(desktop);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_RawCached(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) raw_round(e.raw);
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Interleaved, so that the machine's load falls on all three alike.
BENCHMARK(BM_ServiceBasicInfo)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawFresh)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawCached)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ServiceBasicInfo)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawFresh)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawCached)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace orbitane
