// The SQL plug-in as the pages use it: a select of 10,000 rows through the page bridge (decoding,
// the statement, the rows as JSON, the HTTP answer) against the same query in the process with the
// SQLite wrapper, and with the plug-in's own writer of the answer's text; one upsert per call
// against the same statement in the process; a `greet` round trip through the bridge as the floor
// any call pays; the select and `greet` again over a page's WebSocket.
// Counters: *_us are microseconds; p50/p99 the percentiles over the run's samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/plugins/sql_plugin.hpp"
#include "app/run.hpp"
#include "core/sqlite.hpp"
#include "platform/platform.hpp"
#include "support/bridge_client.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::app {
namespace {

constexpr int kRows = 10'000;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Running {
  test::TempDir data;
  std::unique_ptr<test::RunningApp> run;
  std::string db;
  std::string token;
  Running() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    RunOptions o;
    o.headless.announce = false;
    o.headless.handle_signals = false;
    o.gateway.port = 0;
    o.platform = platform::sim_platform();
    run = std::make_unique<test::RunningApp>(std::move(*assemble(o)));
    token = run->window_token("main");
    db = (data.path() / "bench.sqlite").string();
    auto d = sqlite::Database::open(db).value();
    (void)d.exec("CREATE TABLE flows (id TEXT PRIMARY KEY, name TEXT, version INTEGER, score REAL, canvas_data TEXT)");
    (void)d.transaction([&]() -> Status {
      auto st = d.prepare("INSERT INTO flows VALUES (?, ?, ?, ?, ?)").value();
      for (int i = 0; i < kRows; ++i) {
        st.reset();
        (void)st.bind_all("flow-" + std::to_string(i), "流程 " + std::to_string(i), i, i * 0.5,
                          R"({"nodes":[],"edges":[],"viewport":{"x":0,"y":0}})");
        if (auto r = st.run(); !r) return r;
      }
      return {};
    });
    auto c = run->client(false);
    c->Post("/ipc/plugin:sql|load", {{"Authorization", "Bearer " + token}}, Json{{"db", "sqlite:" + db}}.dump(),
            "application/json");
  }
};

constexpr const char* kQuery = "SELECT id, name, version, score, canvas_data FROM flows";

void BM_SelectThroughBridge(benchmark::State& state) {
  Running r;
  // One kept-alive connection that sends each request in one piece and reads the answer in large
  // pieces, as a page's fetch does.
  test::RawConnection c(r.run->backend().port());
  const std::string request = test::call_request(
      "plugin:sql|select", Json{{"db", "sqlite:" + r.db}, {"query", kQuery}, {"values", Json::array()}}.dump(), r.token);
  std::vector<double> us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool sent = c.send(request);
    auto res = c.read_reply();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!sent || res.status != 200) state.SkipWithError("the select failed");
    bytes = res.body.size();
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SelectThroughBridge)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: the same query read with the wrapper, every column into a value of its type.
void BM_SelectInProcess(benchmark::State& state) {
  Running r;
  auto d = sqlite::Database::open(r.db).value();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = d.prepare(kQuery).value();
    std::size_t n = 0;
    while (*st.step()) {
      benchmark::DoNotOptimize(st.column_text(0));
      benchmark::DoNotOptimize(st.column_text(1));
      benchmark::DoNotOptimize(st.column_int(2));
      benchmark::DoNotOptimize(st.column_double(3));
      benchmark::DoNotOptimize(st.column_text(4));
      ++n;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (n != kRows) state.SkipWithError("rows missing");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_SelectInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// The plug-in's own select in the process: the statement and the answer's JSON text, no bridge.
void BM_SelectTextInProcess(benchmark::State& state) {
  Running r;
  plugins::SqlDatabases d(r.data.path());
  (void)d.load("main", "sqlite:" + r.db);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = d.select("main", "sqlite:" + r.db, kQuery, Json::array());
    benchmark::DoNotOptimize(text);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!text) state.SkipWithError("the select failed");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_SelectTextInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// One upsert per call through the bridge, as the pages' flow store writes: the floor of a call
// plus the statement on the blocking pool.
void BM_UpsertThroughBridge(benchmark::State& state) {
  Running r;
  auto c = r.run->client(false);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  const std::string pragmas = Json{{"db", "sqlite:" + r.db}, {"query", "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"}}.dump();
  c->Post("/ipc/plugin:sql|execute", {{"Authorization", "Bearer " + r.token}}, pragmas, "application/json");
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const std::string body =
        Json{{"db", "sqlite:" + r.db},
             {"query", "INSERT INTO flows (id, name, version, score, canvas_data) VALUES ($1, $2, $3, $4, $5) ON CONFLICT(id) DO UPDATE SET "
                       "name = excluded.name, version = excluded.version, score = excluded.score, canvas_data = excluded.canvas_data"},
             {"values", Json::array({"up-" + std::to_string(i % 1000), "flow", i, 0.5, R"({"nodes":[],"edges":[]})"})}}
            .dump();
    ++i;
    auto t0 = std::chrono::steady_clock::now();
    auto res = c->Post("/ipc/plugin:sql|execute", {{"Authorization", "Bearer " + r.token}}, body, "application/json");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!res || res->status != 200) state.SkipWithError("the upsert failed");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_UpsertThroughBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UpsertInProcess(benchmark::State& state) {
  Running r;
  plugins::SqlDatabases d(r.data.path());
  const std::string db = "sqlite:" + r.db;
  (void)d.load("main", db);
  (void)d.execute("main", db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", Json::array());
  int i = 0;
  for (auto _ : state) {
    auto res = d.execute("main", db, "INSERT INTO flows (id, name, version, score, canvas_data) VALUES ($1, $2, $3, $4, $5) ON CONFLICT(id) DO UPDATE SET "
                       "name = excluded.name, version = excluded.version, score = excluded.score, canvas_data = excluded.canvas_data",
                       Json::array({"up-" + std::to_string(i % 1000), "flow", i, 0.5, R"({"nodes":[],"edges":[]})"}));
    ++i;
    if (!res) state.SkipWithError(res.error().c_str());
  }
}
BENCHMARK(BM_UpsertInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GreetThroughBridge(benchmark::State& state) {
  Running r;
  auto c = r.run->client(false);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);  // as a page's client does; else the delayed ACK is measured
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = c->Post("/ipc/greet", {{"Authorization", "Bearer " + r.token}}, R"({"name":"bench"})", "application/json");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!res || res->status != 200) state.SkipWithError("greet failed");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_GreetThroughBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same calls over a page's WebSocket (as the pages make them): one socket, answers by call id.
struct Socket {
  test::RawConnection ws;
  explicit Socket(Running& r) : ws(r.run->backend().port()) {
    (void)ws.send(test::upgrade_request("/ws?token=" + r.token, {{"Origin", r.run->backend().own_origin()}}));
    (void)ws.read_reply();
    (void)ws.read_text_with("{\"stream\":");
  }
  // Sends one call and waits for its answer's text.
  std::optional<std::string> call(const std::string& id, const std::string& cmd, const Json& payload) {
    if (!ws.send(test::client_frame(0x81, Json{{"call", id}, {"cmd", cmd}, {"payload", payload}}.dump()))) return std::nullopt;
    return ws.read_text_with("{\"call\":\"" + id + "\"");
  }
};

void BM_SelectOverSocket(benchmark::State& state) {
  Running r;
  Socket s(r);
  const Json payload{{"db", "sqlite:" + r.db}, {"query", kQuery}, {"values", Json::array()}};
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = s.call("s" + std::to_string(n++), "plugin:sql|select", payload);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!answer || answer->find("\"result\":[") == std::string::npos) state.SkipWithError("the select failed");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_SelectOverSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GreetOverSocket(benchmark::State& state) {
  Running r;
  Socket s(r);
  const Json payload{{"name", "bench"}};
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = s.call("g" + std::to_string(n++), "greet", payload);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) state.SkipWithError("greet failed");
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_GreetOverSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orbitane::app
