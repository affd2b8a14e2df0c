// Dispatch of the interface's commands: the name lookup (which must allocate nothing), a typical
// inline call with its decoding and answer, the same work done by hand as the reference, and a
// task call's round trip through the runtime.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "app/builtin_commands.hpp"
#include "app/catalogue.hpp"
#include "app/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

#include "counting_allocator.hpp"

namespace orbitane::app {
namespace {

std::vector<std::string> lookup_names() {
  std::vector<std::string> names;
  for (const auto& c : catalogue()) names.emplace_back(c.name);
  // Misses: a changed letter, a prefix, and lengths outside the catalogue's.
  names.emplace_back("Greet");
  names.emplace_back("plugin_kb_quer");
  names.emplace_back("abcd");
  names.emplace_back(std::string(40, 'x'));
  return names;
}

void BM_Lookup(benchmark::State& state) {
  const auto names = lookup_names();
  (void)find_command("greet");  // builds the index outside the measurement
  std::size_t allocs = 0, lookups = 0;
  for (auto _ : state) {
    std::size_t before = bench::allocations();
    for (const auto& n : names) benchmark::DoNotOptimize(find_command(n));
    allocs += bench::allocations() - before;
    lookups += names.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
  state.counters["allocs_per_lookup"] = static_cast<double>(allocs) / static_cast<double>(lookups ? lookups : 1);
  if (allocs != 0) state.SkipWithError("the name lookup allocated");
}
BENCHMARK(BM_Lookup);

struct BenchApp {
  std::unique_ptr<shell::App> app;
  BenchApp() {
    shell::AppBuilder b;
    b.backend(
        std::make_unique<shell::HeadlessBackend>(shell::HeadlessOptions{.announce = false, .handle_signals = false}));
    shell::AppConfig c;
    c.identifier = "bench.orbitane.dispatch";
    c.windows = {{.label = "main", .url = "index.html", .visible = false}};
    app = std::move(*b.build(std::move(c)));
  }
};

const Json& typical_payload() {
  static const Json j = parse_json(R"({"name":"Ada Lovelace","extra":{"ignored":[1,2,3]}})").value();
  return j;
}

// Reference: what a hand-written handler of the same call does.
void BM_GreetByHand(benchmark::State& state) {
  for (auto _ : state) {
    Json payload = typical_payload();
    shell::Responder responder([](Result<Answer> r) { benchmark::DoNotOptimize(r); });
    const auto& name = payload.at("name").get_ref<const std::string&>();
    responder.answer(Json(greet(name)));
  }
}
BENCHMARK(BM_GreetByHand);

void BM_GreetThroughDispatch(benchmark::State& state) {
  BenchApp b;
  for (auto _ : state) {
    shell::Invoke inv{"greet", typical_payload(), "main", "",
                      shell::Responder([](Result<Answer> r) { benchmark::DoNotOptimize(r); })};
    benchmark::DoNotOptimize(invoke_dispatch(*b.app, inv));
  }
}
BENCHMARK(BM_GreetThroughDispatch);

// Decoding of a larger argument list (state, text, uint64, text); the command has no body yet,
// so this is lookup + decoding + the answer.
void BM_QueryDecoding(benchmark::State& state) {
  BenchApp b;
  const Json payload = parse_json(R"({"query":"what is retrieval?","topK":5,"projectId":"kb_4c5d"})").value();
  for (auto _ : state) {
    shell::Payload p = payload;
    const CommandSpec* spec = find_command("plugin_kb_query");
    CommandContext ctx{*b.app, spec->name, "main", p};
    spec->run(*spec, ctx, [](Result<Answer> r) { benchmark::DoNotOptimize(r); });
  }
}
BENCHMARK(BM_QueryDecoding);

// A task command: handed to the runtime, answered from a worker thread.
void BM_TaskRoundTrip(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  BenchApp b;  // after what its tasks touch, so it stops them first
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      done = false;
    }
    shell::Invoke inv{"verify_python_installation", Json::object(), "main", "", shell::Responder([&](Result<Answer>) {
                        std::lock_guard lk(mu);
                        done = true;
                        cv.notify_one();
                      })};
    invoke_dispatch(*b.app, inv);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
}
BENCHMARK(BM_TaskRoundTrip)->UseRealTime();

}  // namespace
}  // namespace orbitane::app
