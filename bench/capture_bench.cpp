// Screen capture: frames per second of a whole 1920x1080 monitor through the pixels service,
// against the raw xcb shared-memory GetImage loop on the same display in the same run (the
// service's goal: at least 0.9 of the raw rate); and the time to save such a frame as PNG at each
// zlib level. Runs its own Xvfb desktop with the probe window over the whole screen.
//
//   build/bench/bench_capture_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "desktop/png.hpp"
#include "desktop/screenshot_file.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_probe.hpp"

namespace {

using namespace orbitane;

constexpr std::uint16_t kW = 1920, kH = 1080;

struct Desk {
  std::unique_ptr<test::DesktopSession> session;
  std::unique_ptr<test::ProbeWindow> probe;
};

Desk& desk() {
  static Desk d = [] {
    Desk d;
    test::DesktopSession::Options o;
    o.monitors = 1;
    o.window_manager = false;  // nothing but the probe on screen
    o.dbus = false;
    auto s = test::DesktopSession::start(o);
    if (!s) {
      std::fprintf(stderr, "cannot start the desktop: %s\n", s.error().c_str());
      std::exit(1);
    }
    d.session = std::move(*s);
    auto p = test::ProbeWindow::start(*d.session, {.x = 0, .y = 0, .width = kW, .height = kH});
    if (!p) {
      std::fprintf(stderr, "cannot start the probe: %s\n", p.error().c_str());
      std::exit(1);
    }
    d.probe = std::move(*p);
    return d;
  }();
  return d;
}

void BM_RawShmGetImage(benchmark::State& state) {
  xcb_connection_t* c = xcb_connect(desk().session->display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::size_t size = std::size_t{kW} * kH * 4;
  int fd = ::memfd_create("bench", MFD_CLOEXEC);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) state.SkipWithError("ftruncate");
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach_fd(c, seg, fd, 0);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto* r = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, kW, kH, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
    if (!r) state.SkipWithError("GetImage failed");
    std::free(r);
    sum += static_cast<const std::uint8_t*>(addr)[size / 2];
  }
  benchmark::DoNotOptimize(sum);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  xcb_shm_detach(c, seg);
  ::munmap(addr, size);
  xcb_disconnect(c);
}

void BM_ServiceCapture(benchmark::State& state) {
  auto pixels = platform::make_linux_screen_pixels(platform::x11_display({desk().session->display()}));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto img = pixels->capture(0, 0, kW, kH);
    if (!img) state.SkipWithError(img.error().c_str());
    sum += img->pixels[img->pixels.size() / 2];
  }
  benchmark::DoNotOptimize(sum);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A screen as a desktop shows one: flat panels, and text in short dark and light runs.
platform::RgbaImage desktop_like() {
  platform::RgbaImage img{kW, kH, platform::PixelBytes(std::size_t{kW} * kH * 4)};
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * kW + x) * 4];
      bool text = ((x / 8 + y / 16) % 7 == 0) && (y % 16) < 12;
      noise = noise * 1103515245u + 12345u;
      auto v = static_cast<std::uint8_t>(text ? ((noise >> 16) & 1 ? 30 : 230) : ((x / 300 + y / 200) % 3) * 60 + 40);
      p[0] = v, p[1] = static_cast<std::uint8_t>(v + 5), p[2] = static_cast<std::uint8_t>(v + 10), p[3] = 0xFF;
    }
  }
  return img;
}

void BM_PngSave(benchmark::State& state) {
  auto img = std::make_optional(desktop_like());
  test::TempDir dir;
  auto level = static_cast<int>(state.range(0));
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    auto path = desktop::save_screenshot(*img, dir.path(), "bench_", "save: ", level);
    if (!path) state.SkipWithError(path.error().c_str());
    state.PauseTiming();
    bytes = std::filesystem::file_size(*path);
    std::filesystem::remove(*path);
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// Alternated, so that a change of the machine's load shows in both; compare the medians.
BENCHMARK(BM_RawShmGetImage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ServiceCapture)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RawShmGetImage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ServiceCapture)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_PngSave)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace
