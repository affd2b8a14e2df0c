// The local AI gateway on loopback: health requests per second (against the bare HTTP library as
// the reference), health latency while 200 event streams are held open, the latency the chat
// stream adds to each event of a provider compared with reading the provider directly, and 200
// streams at once through the gateway.
//
// Each benchmark runs its scenario once and reports counters: *_us are microseconds, p50/p99 the
// percentiles over all samples of the run.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <atomic>
#include <thread>

#include <httplib.h>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "gateway/chat_server.hpp"
#include "kb/state.hpp"
#include "support/fake_chat_provider.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::FakeAnswer;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The application's key: the chat stream takes pages and the application only.
const std::string kKey = "bench-app-key";

struct Gateway {
  test::TempDir dir;
  Runtime rt{Runtime::Options{2, 8}};
  std::unique_ptr<ChatServer> server;
  explicit Gateway(GatewaySettings s = {}) {
    s.port = 0;
    s.app_key = kKey;
    server = std::move(*ChatServer::start(s, std::make_shared<kb::KnowledgeBaseState>(), dir.path(), rt));
  }
  int port() const { return server->port(); }
};

// `threads` keep-alive clients asking GET /api/health `each` times; the latency of every request.
std::vector<double> hammer_health(int port, int threads, int each, double* seconds) {
  std::vector<std::vector<double>> per(threads);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      per[t].reserve(each);
      for (int i = 0; i < each; ++i) {
        auto a = Clock::now();
        auto r = c.Get("/api/health");
        if (!r || r->status != 200) continue;
        per[t].push_back(us(Clock::now() - a));
      }
    });
  }
  for (auto& t : ts) t.join();
  if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void report_health(benchmark::State& state, const std::vector<double>& lat, double seconds, const char* prefix) {
  state.counters[std::string(prefix) + "rps"] = static_cast<double>(lat.size()) / seconds;
  state.counters[std::string(prefix) + "p50_us"] = percentile(lat, 0.50);
  state.counters[std::string(prefix) + "p99_us"] = percentile(lat, 0.99);
}

constexpr int kHammerThreads = 4;
constexpr int kHammerEach = 5000;
double g_raw_rps = 0;  // the reference's requests per second, once it ran

// Reference: the HTTP library's own server at its best here (a fixed pool, no Nagle delay),
// answering the same route.
void BM_HealthRawLibrary(benchmark::State& state) {
  httplib::Server raw;
  raw.new_task_queue = [] { return new httplib::ThreadPool(8); };
  raw.set_tcp_nodelay(true);
  raw.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","version":"0.1.0"})", "application/json");
  });
  int port = raw.bind_to_any_port("127.0.0.1");
  std::thread t([&] { raw.listen_after_bind(); });
  for (auto _ : state) {
    double secs = 0;
    auto lat = hammer_health(port, kHammerThreads, kHammerEach, &secs);
    report_health(state, lat, secs, "");
    g_raw_rps = static_cast<double>(lat.size()) / secs;
  }
  raw.stop();
  t.join();
}
BENCHMARK(BM_HealthRawLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HealthGateway(benchmark::State& state) {
  Gateway g;
  for (auto _ : state) {
    double secs = 0;
    auto lat = hammer_health(g.port(), kHammerThreads, kHammerEach, &secs);
    report_health(state, lat, secs, "");
    if (g_raw_rps > 0) state.counters["rps_vs_raw"] = static_cast<double>(lat.size()) / secs / g_raw_rps;
  }
}
BENCHMARK(BM_HealthGateway)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Opens a chat stream on a raw socket and leaves it open; -1 on failure.
int open_stream(int port, const std::string& provider) {
  int fd = test::connect_loopback(port);
  if (fd < 0) return -1;
  std::string body = Json{{"question", "q"}, {"api_endpoint", provider}}.dump();
  std::string req = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orbitane-Gateway-Key: " + kKey +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

constexpr int kStreams = 200;

void BM_HealthWhile200StreamsOpen(benchmark::State& state) {
  test::FakeChatProvider fake;
  FakeAnswer held;
  held.send(FakeAnswer::delta("first")).stall();
  fake.answer(held);
  Gateway g;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) fds.push_back(open_stream(g.port(), fake.url()));
  if (!fake.wait_requests(kStreams, 30s)) state.SkipWithError("streams did not all reach the provider");
  for (auto _ : state) {
    double secs = 0;
    auto lat = hammer_health(g.port(), kHammerThreads, kHammerEach, &secs);
    report_health(state, lat, secs, "");
    state.counters["open_streams"] = fake.open_connections();
  }
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_HealthWhile200StreamsOpen)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A provider answer of `events` deltas `gap` apart, each carrying the clock reading at its send.
FakeAnswer stamped(int events, std::chrono::milliseconds gap) {
  FakeAnswer a;
  for (int i = 0; i < events; ++i) {
    a.steps.push_back({test::FakeStep::send, FakeAnswer::delta("{t}"), {}, true});
    a.pause(gap);
  }
  a.send("data: [DONE]\n\n");
  return a;
}

struct Timing {
  std::vector<double> first_byte_us;  // request sent to the answer's first body byte
  std::vector<double> event_us;       // provider's send of an event to its arrival here
  std::size_t events = 0;
};

// Reads one event stream; `direct` streams are the provider's own format, the others the
// gateway's {"chunk": ...} events.
void read_stream(const std::string& url, const std::string& body, bool direct, Timing& t) {
  http::ClientOptions o;
  o.environment_proxy = false;
  auto client = std::move(*http::Client::create(o));
  http::Request r{"POST", url, {{"Content-Type", "application/json"}, {"X-Orbitane-Gateway-Key", kKey}}, body};
  std::string pending;
  bool first = true;
  auto start = Clock::now();
  http::Handlers h;
  h.on_body = [&](std::string_view piece) {
    auto now = Clock::now();
    if (first) {
      t.first_byte_us.push_back(us(now - start));
      first = false;
    }
    pending.append(piece);
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (!event.starts_with("data: ") || event == "data: [DONE]") continue;
      auto j = parse_json(std::string_view(event).substr(6));
      if (!j) continue;
      std::string text;
      if (direct) {
        text = (*j)["choices"][0]["delta"]["content"].get<std::string>();
      } else if (j->contains("chunk")) {
        text = (*j)["chunk"].get<std::string>();
      } else {
        continue;
      }
      auto sent = Clock::time_point(Clock::duration(std::stoll(text)));
      t.event_us.push_back(us(now - sent));
      ++t.events;
    }
    return true;
  };
  client->perform(r, h);
}

void BM_ChatEventLatency(benchmark::State& state) {
  test::FakeChatProvider fake;
  fake.keep_alive(true);  // as a provider's server does: the gateway may keep its connection
  fake.answer(stamped(50, 2ms));
  Gateway g;
  const std::string gateway_url = "http://127.0.0.1:" + std::to_string(g.port()) + "/api/chat/stream";
  const std::string chat_body = Json{{"question", "q"}, {"api_endpoint", fake.url()}}.dump();
  const std::string direct_body = R"({"model":"m","stream":true,"messages":[]})";
  for (auto _ : state) {
    Timing direct, through;
    for (int round = 0; round < 20; ++round) {
      read_stream(fake.url(), direct_body, true, direct);
      read_stream(gateway_url, chat_body, false, through);
    }
    state.counters["direct_event_p50_us"] = percentile(direct.event_us, 0.5);
    state.counters["direct_event_p99_us"] = percentile(direct.event_us, 0.99);
    state.counters["gateway_event_p50_us"] = percentile(through.event_us, 0.5);
    state.counters["gateway_event_p99_us"] = percentile(through.event_us, 0.99);
    state.counters["added_event_p50_us"] = percentile(through.event_us, 0.5) - percentile(direct.event_us, 0.5);
    state.counters["added_event_p99_us"] = percentile(through.event_us, 0.99) - percentile(direct.event_us, 0.99);
    state.counters["direct_first_byte_p50_us"] = percentile(direct.first_byte_us, 0.5);
    state.counters["gateway_first_byte_p50_us"] = percentile(through.first_byte_us, 0.5);
    state.counters["added_first_byte_p50_us"] =
        percentile(through.first_byte_us, 0.5) - percentile(direct.first_byte_us, 0.5);
    state.counters["added_first_byte_p99_us"] =
        percentile(through.first_byte_us, 0.99) - percentile(direct.first_byte_us, 0.99);
    state.counters["events"] = static_cast<double>(through.events);
  }
}
BENCHMARK(BM_ChatEventLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_200StreamsThroughGateway(benchmark::State& state) {
  test::FakeChatProvider fake;
  fake.answer(stamped(50, 10ms));
  Gateway g;
  const std::string url = "http://127.0.0.1:" + std::to_string(g.port()) + "/api/chat/stream";
  const std::string body = Json{{"question", "q"}, {"api_endpoint", fake.url()}}.dump();
  for (auto _ : state) {
    std::vector<Timing> timings(kStreams);
    std::vector<std::thread> clients;
    std::atomic<bool> done{false};
    std::vector<double> health;
    double health_secs = 0;
    auto start = Clock::now();
    for (int i = 0; i < kStreams; ++i) clients.emplace_back([&, i] { read_stream(url, body, false, timings[i]); });
    std::thread prober([&] { health = hammer_health(g.port(), 1, 2000, &health_secs); });
    for (auto& c : clients) c.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    prober.join();
    std::size_t events = 0;
    std::vector<double> lat;
    for (auto& t : timings) {
      events += t.events;
      lat.insert(lat.end(), t.event_us.begin(), t.event_us.end());
    }
    state.counters["events_per_s"] = static_cast<double>(events) / secs;
    state.counters["events"] = static_cast<double>(events);
    state.counters["event_p50_us"] = percentile(lat, 0.5);
    state.counters["event_p99_us"] = percentile(lat, 0.99);
    state.counters["health_p50_us"] = percentile(health, 0.5);
    state.counters["health_p99_us"] = percentile(health, 0.99);
  }
}
BENCHMARK(BM_200StreamsThroughGateway)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbitane::gateway

int main(int argc, char** argv) {
  // The gateway's per-request lines go to standard output; the report goes to standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter report;
  report.SetOutputStream(&std::cerr);
  report.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&report);
}
