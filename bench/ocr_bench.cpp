// The system OCR on a 1080p screenshot against the tesseract command-line tool on the same bitmap,
// and OCR helper round trips against a raw pipe echo.
//
// The system OCR enlarges images narrower than 2000 pixels, so a 1080p screenshot is read at
// 3840 x 2160: the tool is timed on that enlarged bitmap (the same pixels the engine sees) and, for
// reference, on the original. The tool's process start and model loading are measured on a tiny
// image and subtracted. The tool runs with OpenMP at its default and at one thread; the faster is
// the reference.
//   build/bench/bench_ocr_bench
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/runtime.hpp"
#include "platform/linux/process.hpp"
#include "desktop/process_manager.hpp"
#include "desktop/system_ocr.hpp"
#include "platform/linux/system_ocr.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_image.hpp"

namespace {
namespace fs = std::filesystem;
using namespace orbitane;

struct Images {
  test::TempDir dir;
  fs::path screenshot = dir / "screen.png";      // 1920 x 1080
  fs::path enlarged = dir / "screen-2x.png";     // the bitmap the engine reads
  fs::path tiny = dir / "tiny.png";

  Images() {
    std::vector<test::TextLine> lines;
    const char* words[] = {"Settings", "Network", "Display 1920x1080", "Battery 87%", "Bluetooth devices",
                           "Storage 512 GB", "Updates available", "Privacy and security", "文件管理器", "系统设置"};
    for (int col = 0; col < 3; ++col) {
      for (int row = 0; row < 24; ++row) {
        lines.push_back({.text = words[(row * 3 + col) % std::size(words)] + std::string(" ") + std::to_string(row),
                         .x = 40 + col * 620, .y = 20 + row * 43,
                         .font = (row * 3 + col) % std::size(words) >= 8 ? "WenQuanYi Micro Hei" : "DejaVu Sans",
                         .pixels = 22});
      }
    }
    test::render_text_png(screenshot, 1920, 1080, lines);
    test::render_text_png(tiny, 40, 20, {});
    GdkPixbuf* src = gdk_pixbuf_new_from_file(screenshot.c_str(), nullptr);
    GdkPixbuf* big = gdk_pixbuf_scale_simple(src, 3840, 2160, GDK_INTERP_BILINEAR);
    gdk_pixbuf_save(big, enlarged.c_str(), "png", nullptr, nullptr);
    g_object_unref(big);
    g_object_unref(src);
  }
};

Images& images() {
  static Images i;
  return i;
}

// One run of the tool, whole (process start, model loading, recognition).
double run_cli(const fs::path& image, bool one_thread) {
  platform::SpawnOptions o;
  if (one_thread) o.env["OMP_THREAD_LIMIT"] = "1";
  auto t0 = std::chrono::steady_clock::now();
  auto c = platform::make_linux_processes()->spawn("tesseract", {image.string(), "-", "-l", "chi_sim+eng"}, o);
  if (!c || (*c)->wait().value_or(-1) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each round times the system OCR and the tool back to back, so a busy machine slows both alike;
// the counters are medians over the rounds (milliseconds) and the ratio of ours to the best tool.
void BM_SystemOcrAgainstCli(benchmark::State& st) {
  auto engine = platform::make_linux_system_ocr();
  const std::string path = images().screenshot.string();
  (void)desktop::system_ocr(*engine, path);  // this thread's engine is loaded once
  std::vector<double> ours, cli_same, cli_same_1, cli_original;
  std::size_t lines = 0;
  for (auto _ : st) {
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = desktop::system_ocr(*engine, path);
      ours.push_back(seconds_since(t0));
      if (!r) return st.SkipWithError(r.error().c_str());
      lines = r->lines.size();
      const double start = run_cli(images().tiny, false), start_1 = run_cli(images().tiny, true);
      cli_same.push_back(run_cli(images().enlarged, false) - start);
      cli_same_1.push_back(run_cli(images().enlarged, true) - start_1);
      cli_original.push_back(run_cli(images().screenshot, false) - start);
    }
  }
  const double best = std::min(median(cli_same), median(cli_same_1));
  st.counters["ours_ms"] = median(ours) * 1000;
  st.counters["cli_ms"] = median(cli_same) * 1000;
  st.counters["cli_omp1_ms"] = median(cli_same_1) * 1000;
  st.counters["cli_1080p_ms"] = median(cli_original) * 1000;
  st.counters["ratio"] = median(ours) / best;
  st.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_SystemOcrAgainstCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Exchanges the way the commands make them: the lock taken without a thread, the reply handed to a
// callback on the runtime, the next exchange started from there. Answers the exchanges per second.
double chained_exchanges(desktop::ProcessManager& manager, const Json& request, int count) {
  std::promise<bool> all;
  std::atomic<int> left{count};
  std::function<void()> next = [&] {
    manager.mutex().async_lock([&](desktop::AsyncMutex::Lock l) {
      auto lock = std::make_shared<desktop::AsyncMutex::Lock>(std::move(l));
      manager.send_request(*lock, request, [&, lock](desktop::ProcessManager::Reply r) {
        lock->release();
        if (!r) return all.set_value(false);
        if (--left == 0) return all.set_value(true);
        next();
      });
    });
  };
  auto t0 = std::chrono::steady_clock::now();
  next();
  if (!all.get_future().get()) return 0;
  return count / seconds_since(t0);
}

// Round trips through the manager to a helper that echoes each line (cat) — a blocked caller's
// and the commands' chained form — against the same line written to cat and read back with
// blocking calls, in alternating blocks of 500.
void BM_HelperRoundTripAgainstPipe(benchmark::State& st) {
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  desktop::ProcessManager manager(runtime.io(), platform::make_linux_processes(), "/bin/cat");
  auto c = platform::make_linux_processes()->spawn("/bin/cat", {}, {.pipe_stdin = true, .pipe_stdout = true});
  if (!c) return st.SkipWithError(c.error().c_str());
  const Json request = {{"image_path", "/tmp/screen.png"}};
  const std::string line = to_compact(request) + "\n";
  std::string buf(4096, '\0');
  std::vector<double> ours, chained, raw;
  constexpr int kBlock = 500;
  for (auto _ : st) {
    for (int round = 0; round < 9; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) {
        auto lock = manager.mutex().lock().get();
        auto r = manager.send_request(lock, request).get();
        if (!r) return st.SkipWithError(r.error().c_str());
      }
      ours.push_back(kBlock / seconds_since(t0));
      chained.push_back(chained_exchanges(manager, request, kBlock));
      if (chained.back() == 0) return st.SkipWithError("a chained exchange failed");
      t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) {
        if (::write((*c)->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          return st.SkipWithError("write");
        }
        std::size_t got = 0;
        while (got < line.size()) {
          ssize_t n = ::read((*c)->stdout_fd(), buf.data(), buf.size());
          if (n <= 0) return st.SkipWithError("read");
          got += static_cast<std::size_t>(n);
        }
      }
      raw.push_back(kBlock / seconds_since(t0));
    }
  }
  (*c)->close_stdin();
  (void)(*c)->wait();
  st.counters["helper_per_s"] = median(ours);
  st.counters["chained_per_s"] = median(chained);
  st.counters["pipe_per_s"] = median(raw);
  st.counters["ratio"] = median(raw) / median(ours);
  st.counters["chained_ratio"] = median(raw) / median(chained);
}
BENCHMARK(BM_HelperRoundTripAgainstPipe)->UseRealTime()->Iterations(1);

}  // namespace
