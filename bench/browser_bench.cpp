// scrape_webpage on a loopback page against a raw DevTools session driven by hand: the same browser
// with the same arguments, the same protocol steps over blocking reads and writes of its pipe.
// Timed in alternating rounds so a busy machine slows both alike; each round starts a browser.
//   build/bench/bench_browser_bench
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/browser_locator.hpp"
#include "core/json.hpp"
#include "desktop/browser_scrape.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/system_ocr.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace orbitane;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its own copy, so sorting leaves the caller's samples in round order. With nine samples it
// returns index 4, the true middle; an even count gives the upper of the two middle values, and no
// samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The reference: one message at a time, blocking, no time limits.
class RawSession {
 public:
  // Borrows both descriptors: the session never closes them, so the child process object must
  // outlive it.
  RawSession(int to, int from) : to_(to), from_(from) {}

  // Frames one message as JSON followed by a NUL byte, the delimiter `next` splits on. It does not
  // wait for the reply; false means the pipe took no more bytes.
  bool send(const std::string& method, const Json& params, const std::string& session = {}) {
    Json m{{"id", ++id_}, {"method", method}, {"params", params}};
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump();
    text.push_back('\0');
    // A pipe may accept only part of a long message, so the rest is written from the offset
    // reached.
    for (std::size_t off = 0; off < text.size();) {
      ssize_t w = ::write(to_, text.data() + off, text.size() - off);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }

  // Sends, then reads until the reply with this id arrives. Anything read before it is kept in
  // `events_`, because a page's load events can overtake the reply to the navigation that caused
  // them. Null means the pipe failed or ended; a reply without a result gives an empty object.
  Json call(const std::string& method, const Json& params, const std::string& session = {}) {
    if (!send(method, params, session)) return Json();
    for (;;) {
      Json r = next();
      if (r.is_null()) return r;
      if (r.value("id", -1) == id_) return r.value("result", Json::object());
      events_.push_back(std::move(r));
    }
  }

  // Looks through the stored events first, then reads new ones. Each new message is appended, so
  // the index stays level with the list: with three stored, indexes 0 to 2 replay them, and index
  // 3 reads and stores a fourth.
  bool wait_loaded(const std::string& loader) {
    for (std::size_t i = 0;; ++i) {
      Json e = i < events_.size() ? events_[i] : next();
      if (e.is_null()) return false;
      const std::string name = e.value("method", "") == "Page.lifecycleEvent" ? e["params"].value("name", "") : "";
      // Matching the loader id keeps events of another document, such as the initial blank page,
      // from ending the wait early.
      if ((name == "load" || name == "networkAlmostIdle") && e["params"].value("loaderId", "") == loader) {
        events_.clear();
        return true;
      }
      if (i >= events_.size()) events_.push_back(std::move(e));
    }
  }

  // Reads until the browser lets go of its end, for up to `limit`.
  void read_to_end(std::chrono::milliseconds limit) {
    // One fixed deadline for the whole drain: a browser that keeps sending cannot extend it with
    // each chunk.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      if (::read(from_, chunk, sizeof chunk) <= 0) return;
    }
  }

 private:
  Json next() {
    for (;;) {
      // One read may bring several messages or part of one. Only the bytes up to the first NUL are
      // taken; the remainder stays in `buf_` for the next call.
      if (auto nul = buf_.find('\0'); nul != std::string::npos) {
        Json j = Json::parse(buf_.substr(0, nul));
        buf_.erase(0, nul + 1);
        return j;
      }
      char chunk[65536];
      ssize_t r = ::read(from_, chunk, sizeof chunk);
      if (r <= 0) return Json();
      buf_.append(chunk, static_cast<std::size_t>(r));
    }
  }

  int to_, from_;
  // Id of the last message sent; the first one gets 1.
  std::int64_t id_ = 0;
  std::string buf_;
  std::vector<Json> events_;
};

// Returns the page's title, or an error text in its place. The caller compares the result with the
// expected title, so either kind of failure ends up in its skip message.
std::string raw_scrape(platform::Processes& processes, const fs::path& program, const fs::path& parent,
                       const std::string& url) {
  // `mkdtemp` overwrites the X's in place, hence a mutable string that is read again afterwards
  // for the path.
  std::string pattern = (parent / "raw-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return "no profile";
  const fs::path profile = pattern;
  platform::SpawnOptions so;
  // The order fixes the indexes below: `extra_fd(0)` is the end written to, `extra_fd(1)` the end
  // read from.
  so.extra_pipes = {platform::ExtraPipe::child_reads, platform::ExtraPipe::child_writes};
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) so.env[var] = profile.string();
  auto child = processes.spawn(program.string(),
                               desktop::headless_browser_arguments(profile, browsers::sandbox_enabled(std::nullopt)), so);
  if (!child) return child.error();
  RawSession s((*child)->extra_fd(0), (*child)->extra_fd(1));
  std::string title;
  s.call("Browser.getVersion", Json::object());
  s.call("Browser.setDownloadBehavior", {{"behavior", "deny"}});
  std::string target = s.call("Target.createTarget", {{"url", "about:blank"}}).value("targetId", "");
  // A flattened session shares the one pipe, with its messages told apart by the `sessionId` that
  // `send` adds.
  std::string session = s.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
  s.call("Page.enable", Json::object(), session);
  // Must come before the navigation, or the lifecycle events `wait_loaded` depends on would not be
  // reported.
  s.call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session);
  std::string loader = s.call("Page.navigate", {{"url", url}}, session).value("loaderId", "");
  if (s.wait_loaded(loader)) {
    Json r = s.call("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}, {"awaitPromise", false}},
                    session);
    title = r["result"].value("value", "");
  }
  // Closed as ours closes it: asked, then its end of the pipe awaited within the same grace, then
  // the group ended.
  s.send("Browser.close", Json::object());
  s.read_to_end(desktop::BrowserSettings{}.close_grace);
  (void)(*child)->terminate_group();
  (void)(*child)->wait();
  // Removed only after the child has been waited for; the error code keeps a failed removal from
  // throwing.
  std::error_code ec;
  fs::remove_all(profile, ec);
  return title;
}

void BM_ScrapeAgainstRawDevTools(benchmark::State& st) {
  auto program = browsers::find_browser(std::nullopt, browsers::default_browser_candidates());
  if (!program) return st.SkipWithError("no Chromium-family browser");
  test::TempDir dir;
  test::FaultServer server;
  server.handle("/page", [](const httplib::Request&, httplib::Response& res, int) {
    std::string body = "<html><head><title>Bench page</title></head><body><ul>";
    for (int i = 0; i < 2000; ++i) body += "<li>item " + std::to_string(i) + "</li>";
    res.set_content(body + "</ul></body></html>", "text/html");
  });
  auto processes = platform::make_linux_processes();
  auto ocr = platform::make_linux_system_ocr();
  desktop::BrowserSettings settings;
  settings.profile_parent = dir.path();
  std::vector<double> ours, raw;
  for (auto _ : st) {
    // Nine rounds inside the single iteration give the medians their samples. Both timings cover
    // browser start, scrape and shutdown.
    for (int round = 0; round < 9; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = desktop::browser_scrape(*processes, *ocr, settings, server.url("/page"), "document.title", false);
      ours.push_back(seconds_since(t0));
      if (!r || *r != "Bench page") return st.SkipWithError(r ? to_compact(*r).c_str() : r.error().c_str());
      t0 = std::chrono::steady_clock::now();
      std::string title = raw_scrape(*processes, *program, dir.path(), server.url("/page"));
      raw.push_back(seconds_since(t0));
      if (title != "Bench page") return st.SkipWithError(("raw session: " + title).c_str());
    }
  }
  st.counters["ours_ms"] = median(ours) * 1000;
  st.counters["raw_ms"] = median(raw) * 1000;
  // Above 1 means `browser_scrape` is slower: medians of 660 ms and 600 ms give 1.1.
  st.counters["ratio"] = median(ours) / median(raw);
}
BENCHMARK(BM_ScrapeAgainstRawDevTools)->UseRealTime()->Iterations(1);

}  // namespace
