#include "platform/linux/system_info.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace orbitane::platform {
namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// A "Key:   123 kB" line of /proc/meminfo, in bytes.
bool meminfo_value(const std::string& text, std::string_view key, std::uint64_t& out) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    if ((at == 0 || text[at - 1] == '\n') && at + key.size() < text.size() && text[at + key.size()] == ':') {
      std::istringstream line(text.substr(at + key.size() + 1, 64));
      std::uint64_t kb = 0;
      if (line >> kb) {
        out = kb * 1024;
        return true;
      }
      return false;
    }
    at += key.size();
  }
  return false;
}

}  // namespace

Result<SystemSample> LinuxSystemInfo::sample() {
  SystemSample s;
  std::string text;
  if (!read_file("/proc/meminfo", text) || !meminfo_value(text, "MemTotal", s.memory_total) ||
      !meminfo_value(text, "MemAvailable", s.memory_available)) {
    return fail_text("cannot read the memory counters");
  }
  if (!read_file("/proc/stat", text) || !text.starts_with("cpu ")) return fail_text("cannot read the processor counters");
  {
    std::istringstream line(text.substr(4, text.find('\n') - 4));
    std::uint64_t v[8] = {};
    for (auto& x : v) line >> x;  // user nice system idle iowait irq softirq steal
    for (auto x : v) s.cpu_total += x;
    s.cpu_busy = s.cpu_total - v[3] - v[4];
  }
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size()) continue;
    std::string comm, statm;
    if (!read_file(entry.path() / "comm", comm) || !read_file(entry.path() / "statm", statm)) continue;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::istringstream m(statm);
    std::uint64_t size = 0, resident = 0;
    m >> size >> resident;
    s.processes.push_back({pid, std::move(comm), resident * page});
  }
  return s;
}

std::shared_ptr<SystemInfo> make_linux_system_info() { return std::make_shared<LinuxSystemInfo>(); }

}  // namespace orbitane::platform
