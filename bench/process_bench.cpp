// process_list against `ps -e -o pid,comm,pcpu,rss` on the same machine in the same run; the two
// are timed in alternating rounds so a busy machine slows both alike.
//   build/bench/bench_process_bench
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/processes.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/system_info.hpp"

namespace {
using namespace orbitane;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. The result is the element
// at size / 2: with 21 samples, index 10, the eleventh smallest. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ProcessListAgainstPs(benchmark::State& st) {
  auto system = platform::make_linux_system_info();
  auto processes = platform::make_linux_processes();
  std::vector<double> ours, ps;
  std::size_t count = 0;
  for (auto _ : st) {
    for (int round = 0; round < 21; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto list = desktop::process_list(*system);
      ours.push_back(seconds_since(t0));
      // A failure in either half leaves the function at once, so no counters are set from partial
      // rounds.
      if (!list) return st.SkipWithError(list.error().c_str());
      count = list->size();
      // Restarted before the spawn, so the ps sample covers process start, its output and its
      // exit.
      t0 = std::chrono::steady_clock::now();
      auto c = processes->spawn("ps", {"-e", "-o", "pid,comm,pcpu,rss"}, {.pipe_stdout = true});
      if (!c) return st.SkipWithError(c.error().c_str());
      char buf[65536];
      // Drained to the end before wait(): ps would block on a full pipe and never exit.
      while (::read((*c)->stdout_fd(), buf, sizeof buf) > 0) {
      }
      (void)(*c)->wait();
      ps.push_back(seconds_since(t0));
    }
  }
  st.counters["ours_ms"] = median(ours) * 1000;
  st.counters["ps_ms"] = median(ps) * 1000;
  // Below 1 means process_list had the shorter median.
  st.counters["ratio"] = median(ours) / median(ps);
  st.counters["processes"] = static_cast<double>(count);
}
// One iteration is enough, as the 21 rounds inside it supply the samples.
BENCHMARK(BM_ProcessListAgainstPs)->UseRealTime()->Iterations(1);

}  // namespace
