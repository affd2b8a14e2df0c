// Process start to the first call answered, in a fresh home each round: the program started in
// browser mode until its address is printed, then one call (`plugin:app|version`) posted with the
// printed token until its answer; against `orbitane --version` (process start to exit) in the same
// rounds. The counters are medians (milliseconds): start to address, address to the first answer,
// start to the first answer, and the bare `--version` run. ORBITANE_BENCH_EXE names another build
// of the program to time (an earlier one, say).
//   build/bench/bench_startup_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "platform/linux/process.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string program() {
  const char* other = std::getenv("ORBITANE_BENCH_EXE");
  return other && *other ? other : ORBITANE_EXE;
}

platform::SpawnOptions fresh_home(const fs::path& home) {
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  platform::SpawnOptions o;
  o.pipe_stdout = true;
  o.env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / ".local/share").string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_CACHE_HOME", (home / ".cache").string()},
           {"XDG_RUNTIME_DIR", (home / "run").string()},
           {"DISPLAY", ""},
           {"LANG", "C.UTF-8"}};
  return o;
}

// Reads the child's output until the address line; the address, or empty when the output ends.
std::string read_address(int fd) {
  static const std::regex kAddress("is running at (http://[^\\s]+)");
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return {};
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(out, m, kAddress)) return m[1];
  }
}

struct Round {
  double address = 0, first_call = 0, total = 0;
};

Result<Round> start_and_call(const fs::path& home) {
  auto processes = platform::make_linux_processes();
  const auto t0 = Clock::now();
  auto c = processes->spawn(program(), {"--headless", "--port=0", "--gateway-port=0"}, fresh_home(home));
  if (!c) return fail_text(c.error());
  const std::string url = read_address((*c)->stdout_fd());
  const auto t1 = Clock::now();
  Result<Round> result = fail_text("no address was printed");
  if (!url.empty()) {
    const auto host_end = url.find('/', 7);
    const auto token_at = url.find("token=");
    const std::string token = url.substr(token_at + 6, url.find('&', token_at) - token_at - 6);
    httplib::Client client(url.substr(0, host_end));
    auto r = client.Post("/ipc/plugin:app|version", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    const auto t2 = Clock::now();
    if (!r || r->status != 200) result = fail_text("the first call failed");
    else result = Round{ms_between(t0, t1), ms_between(t1, t2), ms_between(t0, t2)};
  }
  (void)(*c)->terminate();
  (void)(*c)->wait();
  return result;
}

Result<double> version_run(const fs::path& home) {
  auto processes = platform::make_linux_processes();
  const auto t0 = Clock::now();
  auto c = processes->spawn(program(), {"--version"}, fresh_home(home));
  if (!c) return fail_text(c.error());
  char buf[256];
  while (::read((*c)->stdout_fd(), buf, sizeof buf) > 0) {
  }
  if ((*c)->wait().value_or(-1) != 0) return fail_text("--version failed");
  return ms_between(t0, Clock::now());
}

void BM_StartToFirstCallAgainstVersion(benchmark::State& st) {
  std::vector<double> address, first, total, version;
  for (auto _ : st) {
    for (int round = 0; round < 15; ++round) {
      test::TempDir home, bare;
      auto r = start_and_call(home.path());
      if (!r) return st.SkipWithError(r.error().c_str());
      auto v = version_run(bare.path());
      if (!v) return st.SkipWithError(v.error().c_str());
      address.push_back(r->address);
      first.push_back(r->first_call);
      total.push_back(r->total);
      version.push_back(*v);
    }
  }
  st.counters["to_address_ms"] = median(address);
  st.counters["address_to_answer_ms"] = median(first);
  st.counters["to_answer_ms"] = median(total);
  st.counters["version_ms"] = median(version);
  st.counters["ratio"] = median(total) / median(version);
}
BENCHMARK(BM_StartToFirstCallAgainstVersion)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orbitane
