// The access check made before every call from a page: the key's lookup in the allowed-command
// table, the match of its grants against the calling window and page, and the scope ids, against
// the dispatch's name lookup alone. The allowed path must allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/catalogue.hpp"
#include "context/authority.hpp"

#include "counting_allocator.hpp"

namespace orbitane::app {
namespace {

std::shared_ptr<const context::Authority> authority() {
  static const auto a = [] {
    const auto commands = app_commands();
    return *context::Authority::build(commands, context::PathVars{"/home/bench", "/tmp/bench"});
  }();
  return a;
}

// What pages call: application commands, scoped and unscoped plug-in keys, and one key with the
// applet's five entries.
const std::vector<std::string>& allowed_keys() {
  static const std::vector<std::string> keys = {
      "greet", "plugin_kb_query", "fs_crud_read", "take_screenshot", "cmd_quit_app", "write_applet_html",
      "plugin:fs|read_text_file", "plugin:fs|mkdir", "plugin:http|fetch", "plugin:event|listen",
      "plugin:window|scale_factor", "plugin:sql|select"};
  return keys;
}

void BM_DispatchLookup(benchmark::State& state) {
  const auto& keys = allowed_keys();
  (void)find_command("greet");
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(find_command(k));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_DispatchLookup);

template <bool Local>
void BM_AccessCheck(benchmark::State& state) {
  auto a = authority();
  const auto& keys = allowed_keys();
  const context::Caller caller = Local ? context::Caller{"main", "main", true, ""}
                                       : context::Caller{"applet-1", "applet-1", false, "asset://localhost"};
  std::size_t allocs = 0, checks = 0, allowed = 0;
  for (auto _ : state) {
    std::size_t before = bench::allocations();
    for (const auto& k : keys) {
      auto v = a->check(k, caller);
      allowed += v.allowed;
      benchmark::DoNotOptimize(v);
    }
    allocs += bench::allocations() - before;
    checks += keys.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(checks));
  state.counters["allocs_per_check"] = static_cast<double>(allocs) / static_cast<double>(checks ? checks : 1);
  state.counters["allowed_share"] = static_cast<double>(allowed) / static_cast<double>(checks ? checks : 1);
  if (Local && allocs != 0) state.SkipWithError("the allowed path allocated");
}
BENCHMARK(BM_AccessCheck<true>)->Name("BM_AccessCheck/local_page");
BENCHMARK(BM_AccessCheck<false>)->Name("BM_AccessCheck/applet_page");

// The shell's check as the bridge calls it, on a call already received.
void BM_ShellAccessCheck(benchmark::State& state) {
  auto check = context::make_access_check(authority(), [](std::string_view o) { return o == "http://127.0.0.1:1420"; });
  shell::Invoke inv{"plugin:fs|read_text_file", Json::object(), "main", "http://127.0.0.1:1420",
                    shell::Responder([](Result<Answer>) {})};
  std::size_t allocs = 0;
  for (auto _ : state) {
    std::size_t before = bench::allocations();
    benchmark::DoNotOptimize(check(inv));
    allocs += bench::allocations() - before;
  }
  state.counters["allocs_per_check"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  if (allocs != 0) state.SkipWithError("the allowed path allocated");
}
BENCHMARK(BM_ShellAccessCheck);

}  // namespace
}  // namespace orbitane::app
