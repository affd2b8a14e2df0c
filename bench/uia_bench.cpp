// Basic records of 1,000 elements of the GTK fixture (a pane of labels) read through the
// accessibility service, against a raw libatspi loop in the same process reading the same
// properties (name, role, accessible id, attributes, screen extents).
//   raw_fresh: libatspi's cache cleared each round, as the service does (it reads afresh);
//   raw_cached: libatspi's cache kept between rounds (the fastest it can go, stale values and all).
// The service's client thread is idle while the raw loop runs, so libatspi is never used from two
// threads at once.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/accessibility.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/uia_fixture.hpp"

namespace orbitane {
namespace {

namespace field = platform::element_field;

struct Env {
  std::unique_ptr<test::DesktopSession> session;
  std::unique_ptr<test::UiaFixture> fixture;
  std::shared_ptr<platform::Accessibility> tree;
  std::vector<platform::Element> labels;
  std::vector<AtspiAccessible*> raw;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "uia_bench: %s\n", why.c_str());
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
    auto f = test::UiaFixture::start(*e->session, {.title = "Bench Fixture", .scenes = {"labels=1000"}});
    if (!f) die(f.error());
    e->fixture = std::move(*f);
    auto windows = platform::make_linux_top_level_windows(platform::x11_display({e->session->display()}));
    e->tree = platform::make_linux_accessibility(windows);
    auto frame = e->fixture->wait_visible(*e->tree);
    if (!frame) die(frame.error());
    auto labels = e->tree->find_all(*frame, platform::Scope::descendants, {.control_type = platform::control_type::text}, 0);
    if (!labels || labels->size() < 1000) die("the labels were not found");
    e->labels = std::move(*labels);
    e->labels.resize(1000);
    // The same labels for the raw loop, found with libatspi alone (already initialised by the
    // service, whose thread is idle now).
    AtspiAccessible* desktop = atspi_get_desktop(0);
    for (gint i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!app) continue;
      if (atspi_accessible_get_process_id(app, nullptr) == e->fixture->pid()) {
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
      }
      g_object_unref(app);
    }
    if (e->raw.size() != 1000) die("the raw loop found " + std::to_string(e->raw.size()) + " labels");
    g_object_unref(desktop);
    return e;
  }();
  return *e;
}

void BM_ServiceBasicInfo(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto infos = e.tree->describe_all(e.labels, field::basic);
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
