#include "sessions/rendered_html.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "core/browser_locator.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTag = "[fetch_rendered_html]";
constexpr std::size_t kStderrShown = 500;

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Unicode white space, as a trim would remove it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !is_white_space(b)) return false;  // the common case, decided without decoding
  }
  for (char32_t c : utf8::decode(text)) {
    if (!is_white_space(c)) return false;
  }
  return true;
}

// The moment `secs` after `start`, none when it lies beyond what the clock can hold.
std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t secs) {
  constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (secs >= static_cast<std::uint64_t>(max_secs) || static_cast<std::int64_t>(secs) >= room) return std::nullopt;
  return start + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

struct Captured {
  std::string out;
  std::string err;
};

enum class Ending { done, timed_out };

// Reads both streams until the browser has ended and what it wrote is drained, or the deadline
// passes. Error: the system's text of a failed read or wait.
Result<Ending> collect(platform::ChildProcess& child, std::optional<Clock::time_point> deadline, Captured& got) {
  std::array<pollfd, 2> fds{pollfd{child.stdout_fd(), POLLIN, 0}, pollfd{child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&got.out, &got.err};
  std::array<char, 64 * 1024> buf;
  // Reads what is ready within `wait_ms`; true when anything was read.
  auto read_ready = [&](int wait_ms) -> Result<bool> {
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return false;
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) return false;
      return fail_text(std::strerror(errno));
    }
    bool got_any = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail_text(std::strerror(errno));
      }
      if (r == 0) {
        fds[i].fd = -1;  // end of this stream; poll skips negative descriptors
      } else {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(r));
        got_any = true;
      }
    }
    return got_any;
  };
  auto time_left_ms = [&]() -> std::optional<long long> {
    if (!deadline) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  };

  for (;;) {
    auto left = time_left_ms();
    if (left && *left <= 0) return Ending::timed_out;
    // Short waits: an ended browser whose leftover helpers still hold the pipes is noticed soon.
    int wait_ms = static_cast<int>(std::min<long long>(50, left.value_or(50)));
    auto r = read_ready(wait_ms);
    if (!r) return std::unexpected(r.error());
    auto st = child.try_wait();
    if (!st) return fail_text(st.error());
    if (!st->has_value()) continue;
    // Ended: take what is still buffered, then stop.
    for (;;) {
      auto more = read_ready(0);
      if (!more) return std::unexpected(more.error());
      if (!*more) return Ending::done;
      if (auto l = time_left_ms(); l && *l <= 0) return Ending::timed_out;
    }
  }
}

}  // namespace

std::vector<std::string> default_browser_candidates() { return browsers::default_browser_candidates(); }

std::optional<fs::path> find_browser(const RenderSettings& settings) {
  return browsers::find_browser(settings.browser, settings.candidates);
}

std::vector<std::string> browser_arguments(const std::string& url, bool sandbox, const fs::path& profile) {
  std::vector<std::string> args{"--headless", "--dump-dom", "--disable-gpu"};
  if (!sandbox) args.emplace_back("--no-sandbox");
  for (const char* a : {"--disable-extensions", "--disable-background-networking", "--disable-sync",
                        "--disable-translate", "--mute-audio"}) {
    args.emplace_back(a);
  }
  args.push_back("--user-data-dir=" + profile.string());
  args.push_back(url);
  return args;
}

Result<Json> fetch_rendered_html(platform::Processes& processes, const std::string& url,
                                 std::optional<std::uint64_t> timeout_secs, const RenderSettings& settings) {
  // A NUL would cut the address short on the browser's command line.
  if (!(starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://")) ||
      url.find('\0') != std::string::npos) {
    return fail_text("只支持以 http:// 或 https:// 开头的 URL");
  }
  const std::uint64_t limit = timeout_secs.value_or(settings.default_timeout_secs);

  auto browser = find_browser(settings);
  if (!browser) {
    return fail_text(
        "未找到 Edge 或 Chrome 浏览器，无法进行 headless 渲染。请确保系统已安装 Microsoft Edge 或 Google Chrome。");
  }
  log::outf("{} 使用浏览器: {}", kTag, browser->string());
  log::outf("{} 目标 URL: {}", kTag, log::quoted(url));

  // A profile and a temporary folder of this run's own (the singleton lock and socket live there),
  // removed when it ends: a browser killed at the limit leaves nothing behind, and the user's own
  // browser is never met.
  auto work = browsers::make_profile();
  if (!work) return fail("启动 headless 浏览器失败: {}", work.error());
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{*work};
  const fs::path profile = *work / "profile", tmp = *work / "tmp";
  std::error_code ec;
  fs::create_directory(profile, ec);
  if (!ec) fs::create_directory(tmp, ec);
  if (ec) return fail("启动 headless 浏览器失败: {}", ec.message());

  const bool sandbox = browsers::sandbox_enabled(settings.sandbox);
  platform::SpawnOptions so;
  so.pipe_stdout = true;
  so.pipe_stderr = true;
  so.env = settings.env;
  so.env["TMPDIR"] = tmp.string();
  auto spawned = processes.spawn(browser->string(), browser_arguments(url, sandbox, profile), so);
  if (!spawned) return fail("启动 headless 浏览器失败: {}", spawned.error());
  platform::ChildProcess* child = spawned->get();
  const auto started = Clock::now();

  Captured got;
  Result<Ending> ending = [&]() -> Result<Ending> {
    try {
      return collect(*child, deadline_after(started, limit), got);
    } catch (const std::exception& e) {
      return fail("等待 headless 进程失败: {}", e.what());
    }
  }();
  // Whatever the outcome, nothing the browser started may outlive the call.
  (void)child->terminate_group();
  (void)child->wait();

  if (!ending) {
    if (ending.error().starts_with("等待 headless 进程失败: ")) return std::unexpected(ending.error());
    return fail("Headless 进程执行失败: {}", ending.error());
  }
  if (*ending == Ending::timed_out) return fail("Headless 渲染超时 ({}秒)。页面可能过于复杂或网络较慢。", limit);

  std::string dom = utf8::lossy(got.out);
  if (is_blank(dom)) {
    std::string err = utf8::lossy(got.err);
    err.resize(utf8::floor_boundary(err, kStderrShown));
    return fail("Headless 渲染返回空内容。stderr: {}", err);
  }
  log::outf("{} 渲染成功，DOM 长度: {} 字符", kTag, utf8::length(dom));
  return Json(std::move(dom));
}

}  // namespace orbitane::sessions
