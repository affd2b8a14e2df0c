// Serving the interface's largest asset: decoding its Brotli stream on every request (as the
// program does) against handing out its plain bytes, both in the store alone and through the
// browser-mode bridge over loopback HTTP.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <memory>
#include <string>

#include "context/assets.hpp"
#include "context/context.hpp"
#include "shell/app.hpp"
#include "support/headless_app.hpp"

namespace orbitane::context {
namespace {

const AssetRecord& largest() {
  const AssetRecord* best = nullptr;
  for (const auto& r : compiled_assets()->records()) {
    if (!best || r.plain_size > best->plain_size) best = &r;
  }
  return *best;
}

void BM_StoreDecode(benchmark::State& state) {
  const auto& r = largest();
  auto store = compiled_assets();
  for (auto _ : state) benchmark::DoNotOptimize(store->get(r.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.plain_size));
  state.SetLabel(std::string(r.path) + ", " + std::to_string(r.plain_size) + " bytes, " + std::to_string(r.size) +
                 " compressed");
}

void BM_StorePlain(benchmark::State& state) {
  const auto& r = largest();
  shell::AssetTable table;
  table[std::string(r.path)] = {std::string(r.mime), compiled_assets()->get(r.path).bytes};
  for (auto _ : state) benchmark::DoNotOptimize(table.get(r.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.plain_size));
}

// GET of the largest asset through the bridge, from a store of either kind.
void serve(benchmark::State& state, std::shared_ptr<const shell::AssetSource> assets) {
  const auto& r = largest();
  auto config = std::move(build_context(compiled_assets())->config);
  config.assets = std::move(assets);
  test::RunningApp running(shell::AppBuilder{}, std::move(config));
  auto client = running.client(false);
  client->set_keep_alive(true);
  for (auto _ : state) {
    auto res = client->Get(std::string(r.path));
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.plain_size));
}

void BM_BridgeDecode(benchmark::State& state) { serve(state, compiled_assets()); }

void BM_BridgePlain(benchmark::State& state) {
  const auto& r = largest();
  auto table = std::make_shared<shell::AssetTable>();
  (*table)[std::string(r.path)] = {std::string(r.mime), compiled_assets()->get(r.path).bytes};
  serve(state, table);
}

BENCHMARK(BM_StoreDecode);
BENCHMARK(BM_StorePlain);
BENCHMARK(BM_BridgeDecode)->UseRealTime();
BENCHMARK(BM_BridgePlain)->UseRealTime();

}  // namespace
}  // namespace orbitane::context
