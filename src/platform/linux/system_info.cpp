#include "platform/linux/system_info.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace orbitane::platform {
namespace {

// A whole small file (at most `cap` bytes) read with one open and a few reads.
bool read_small(const char* path, std::string& out, std::size_t cap = 64 * 1024) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < cap) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A "Key:   123 kB" line of /proc/meminfo, in bytes.
bool meminfo_value(std::string_view text, std::string_view key, std::uint64_t& out) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    if ((at == 0 || text[at - 1] == '\n') && at + key.size() < text.size() && text[at + key.size()] == ':') {
      std::string_view rest = text.substr(at + key.size() + 1);
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      std::uint64_t kb = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
      if (ec != std::errc()) return false;
      out = kb * 1024;
      return true;
    }
    at += key.size();
  }
  return false;
}

Status read_counters(SystemSample& s) {
  std::string text;
  if (!read_small("/proc/meminfo", text) || !meminfo_value(text, "MemTotal", s.memory_total) ||
      !meminfo_value(text, "MemAvailable", s.memory_available)) {
    return fail_text("cannot read the memory counters");
  }
  if (!read_small("/proc/stat", text, 4096) || !text.starts_with("cpu ")) return fail_text("cannot read the processor counters");
  std::string_view line(text);
  line = line.substr(4, line.find('\n') - 4);
  std::uint64_t v[8] = {};  // user nice system idle iowait irq softirq steal
  for (auto& x : v) {
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), x);
    line.remove_prefix(static_cast<std::size_t>(p - line.data()));
  }
  s.cpu_total = 0;
  for (auto x : v) s.cpu_total += x;
  s.cpu_busy = s.cpu_total - v[3] - v[4];
  s.taken = std::chrono::steady_clock::now();
  return {};
}

// The fields of /proc/<pid>/stat after the name: "(name) S ppid ..." with the name possibly
// holding spaces and parentheses; the last ')' ends it.
struct StatFields {
  std::string comm;
  char state = '?';
  std::uint64_t utime = 0, stime = 0, start = 0, rss_pages = 0;
};

bool parse_stat(std::string_view text, StatFields& f) {
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  f.comm.assign(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // Fields counted from 3 (state) on; we want 3, 14, 15, 22 and 24.
  int field = 3;
  while (!rest.empty() && field <= 24) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view v = rest.substr(0, end);
    auto number = [&](std::uint64_t& out) { std::from_chars(v.data(), v.data() + v.size(), out); };
    if (field == 3 && !v.empty()) f.state = v[0];
    if (field == 14) number(f.utime);
    if (field == 15) number(f.stime);
    if (field == 22) number(f.start);
    if (field == 24) number(f.rss_pages);
    rest.remove_prefix(end);
    ++field;
  }
  return field > 24;
}

// argv[0]'s last component when it is the program the kernel names (whose name it cuts to 15
// bytes); the kernel's name otherwise (kernel threads have no arguments).
std::string full_name(std::string_view cmdline, const std::string& comm) {
  std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (auto slash = argv0.rfind('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  if (!argv0.empty() && argv0.size() > comm.size() && argv0.starts_with(comm)) return std::string(argv0);
  return comm;
}

std::uint64_t start_of(std::uint32_t pid) {
  std::string text;
  StatFields f;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!read_small(path.c_str(), text) || !parse_stat(text, f)) return 0;
  return f.start;
}

}  // namespace

Result<SystemSample> LinuxSystemInfo::sample_counters() {
  SystemSample s;
  if (auto st = read_counters(s); !st) return fail_text(st.error());
  return s;
}

Result<SystemSample> LinuxSystemInfo::sample() {
  SystemSample s;
  if (auto st = read_counters(s); !st) return fail_text(st.error());
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  DIR* dir = ::opendir("/proc");
  if (!dir) return s;
  std::string text, cmdline;
  char path[64];
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid = 0;
    const std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    StatFields f;
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (!read_small(path, text) || !parse_stat(text, f)) continue;  // ended meanwhile
    std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    if (!read_small(path, cmdline, 4096)) cmdline.clear();
    s.processes.push_back({.pid = pid,
                           .name = full_name(cmdline, f.comm),
                           .memory = f.rss_pages * page,
                           .cpu_ticks = f.utime + f.stime,
                           .state = f.state,
                           .start_ticks = f.start});
  }
  ::closedir(dir);
  return s;
}

std::uint64_t LinuxSystemInfo::ticks_per_second() { return static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)); }

KillOutcome LinuxSystemInfo::kill(std::uint32_t pid, std::uint64_t start_ticks) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return KillOutcome::not_found;
  // The descriptor holds on to this very process: once it is open and the start time still
  // matches, the signal cannot reach a newcomer that took over the pid.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd.get() < 0) return errno == ESRCH ? KillOutcome::not_found : KillOutcome::refused;
  if (start_of(pid) != start_ticks) return KillOutcome::not_found;
  if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) != 0) {
    return errno == ESRCH ? KillOutcome::not_found : KillOutcome::refused;
  }
  return KillOutcome::killed;
}

std::optional<std::string> LinuxSystemInfo::image_path(std::uint32_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::string path = exe.string();
  // A program file replaced while it runs (an update) still names the process's image.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::shared_ptr<SystemInfo> make_linux_system_info() { return std::make_shared<LinuxSystemInfo>(); }

}  // namespace orbitane::platform
