/*
 * Answers the process commands from samples of the platform's process table, shaped into JSON.
 * Listing and killing take one sample each, while the status query takes two and works out
 * processor usage from the difference. Nothing is kept between calls. A process is identified by
 * its pid together with its start ticks, because the system can give a pid to a new process once
 * the old one is gone.
 */
#include "desktop/processes.hpp"

#include <map>
#include <thread>

#include "core/trim.hpp"
#include "core/utf8.hpp"

namespace orbitane::desktop {
namespace {

OrderedJson info(const platform::ProcessSample& p) {
  OrderedJson o = OrderedJson::object();
  o["pid"] = p.pid;
  o["name"] = utf8::lossy(p.name);
  o["memory"] = p.memory;
  return o;
}

}  // namespace

// The letters are case-sensitive: 'T' gives "Stop" but 't' gives "Tracing", while both 'X' and 'x'
// give "Dead".
std::string_view process_state_name(char state) {
  switch (state) {
    case 'R': return "Run";
    case 'S': return "Sleep";
    case 'D': return "UninterruptibleDiskSleep";
    case 'Z': return "Zombie";
    case 'T': return "Stop";
    case 't': return "Tracing";
    case 'X':
    case 'x': return "Dead";
    case 'K': return "Wakekill";
    case 'W': return "Waking";
    case 'P': return "Parked";
    case 'I': return "Idle";
    default: return "Unknown";
  }
}

Result<OrderedJson> process_list(platform::SystemInfo& system) {
  auto s = system.sample();
  if (!s) return fail_text(s.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& p : s->processes) out.push_back(info(p));
  return out;
}

Result<OrderedJson> process_status(platform::SystemInfo& system, const std::string& name,
                                   std::chrono::milliseconds interval) {
  // An empty search text is found in every name, so it would match the whole table. Trimming
  // serves this check alone: the search below uses `name` with its spaces, so "ab " does not match
  // a process called "ab".
  if (trim(name).empty()) return fail_text("进程名称不能为空");
  auto first = system.sample();
  if (!first) return fail_text(first.error());
  // Blocks the calling thread for the whole interval.
  std::this_thread::sleep_for(interval);
  auto second = system.sample();
  if (!second) return fail_text(second.error());

  // Keyed by pid and start ticks, so a pid reused between the samples is not charged against the
  // ticks of its former owner.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> before;
  for (const auto& p : first->processes) before[{p.pid, p.start_ticks}] = p.cpu_ticks;
  // Uses the time between the samples as taken, not `interval`, since the sleep may overrun.
  const double elapsed = std::chrono::duration<double>(second->taken - first->taken).count();
  const double tps = static_cast<double>(system.ticks_per_second());
  const std::string wanted = utf8::to_lower(name);
  OrderedJson out = OrderedJson::array();
  for (const auto& p : second->processes) {
    const std::string reported = utf8::lossy(p.name);
    if (utf8::to_lower(reported).find(wanted) == std::string::npos) continue;
    float usage = 0;
    // Processor time over wall time in percent of one core; a process new since the first sample
    // counts from its start.
    auto it = before.find({p.pid, p.start_ticks});
    const std::uint64_t earlier = it == before.end() ? 0 : it->second;
    // Guards the divisions against zero and the unsigned subtraction against wrapping; otherwise
    // usage stays 0. With 100 ticks per second, 15 more ticks over 0.15 s give 15 / 100 / 0.15 *
    // 100 = 100 percent.
    if (elapsed > 0 && tps > 0 && p.cpu_ticks >= earlier) {
      usage = static_cast<float>(static_cast<double>(p.cpu_ticks - earlier) / tps / elapsed * 100.0);
    }
    OrderedJson o = OrderedJson::object();
    o["pid"] = p.pid;
    o["name"] = reported;
    o["cpu_usage"] = f32_json(usage);
    o["memory"] = p.memory;
    o["status"] = std::string(process_state_name(p.state));
    out.push_back(std::move(o));
  }
  return out;
}

Result<Json> process_kill(platform::SystemInfo& system, std::uint32_t pid) {
  const std::string not_found = "Process " + std::to_string(pid) + " not found";
  // Ids that cannot name one process: 0 (the caller's group) and values that turn negative as a
  // signed pid (-1 would be every process).
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return fail_text(not_found);
  auto s = system.sample();
  if (!s) return fail_text(not_found);
  const platform::ProcessSample* target = nullptr;
  for (const auto& p : s->processes) {
    if (p.pid == pid) target = &p;
  }
  if (!target) return fail_text(not_found);
  // The sampled start ticks go along with the pid, so the request names the process that was seen
  // and not just its number.
  switch (system.kill(pid, target->start_ticks)) {
    case platform::KillOutcome::killed: return Json("Successfully killed process " + std::to_string(pid));
    case platform::KillOutcome::not_found: return fail_text(not_found);
    case platform::KillOutcome::refused: break;
  }
  return fail_text("Failed to kill process " + std::to_string(pid));
}

}  // namespace orbitane::desktop
