/*
 * Serves samples from one stored SystemSample, which set_sample() replaces and kill() shrinks.
 * sample(), sample_counters() and kill() call record() before they lock sample_mu_, so the
 * recorder's mutex and this one are never held together.
 */
#include "platform/sim/system_info.hpp"

#include <string>

namespace orbitane::platform {

Result<SystemSample> SimSystemInfo::sample() {
  if (auto st = record("sample", "sample"); !st) return fail_text(st.error());
  std::lock_guard lk(sample_mu_);
  SystemSample s = sample_;
  s.taken = std::chrono::steady_clock::now();
  return s;
}

Result<SystemSample> SimSystemInfo::sample_counters() {
  if (auto st = record("sample_counters", "sample_counters"); !st) return fail_text(st.error());
  std::lock_guard lk(sample_mu_);
  SystemSample s = sample_;
  // Clears the copy only; the stored process table is still there for the next sample() or kill().
  s.processes.clear();
  s.taken = std::chrono::steady_clock::now();
  return s;
}

KillOutcome SimSystemInfo::kill(std::uint32_t pid, std::uint64_t start_ticks) {
  (void)record("kill " + std::to_string(pid), "kill");
  std::lock_guard lk(sample_mu_);
  // A scripted outcome is answered before the table is searched, so even a scripted killed leaves
  // the process and its image path in place.
  if (auto it = outcomes_.find(pid); it != outcomes_.end()) return it->second;
  if (pid == 0) return KillOutcome::not_found;
  auto& ps = sample_.processes;
  for (auto it = ps.begin(); it != ps.end(); ++it) {
    // Both values must match: for pid 7 started at tick 500, kill(7, 400) removes nothing and ends
    // in not_found.
    if (it->pid == pid && it->start_ticks == start_ticks) {
      ps.erase(it);
      images_.erase(pid);  // an ended process has no image
      return KillOutcome::killed;
    }
  }
  return KillOutcome::not_found;
}

void SimSystemInfo::set_sample(SystemSample s) {
  std::lock_guard lk(sample_mu_);
  sample_ = std::move(s);
}

std::optional<std::string> SimSystemInfo::image_path(std::uint32_t pid) {
  std::lock_guard lock(sample_mu_);
  auto it = images_.find(pid);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

void SimSystemInfo::set_image_path(std::uint32_t pid, std::string path) {
  std::lock_guard lock(sample_mu_);
  images_[pid] = std::move(path);
}

void SimSystemInfo::set_kill_outcome(std::uint32_t pid, KillOutcome outcome) {
  std::lock_guard lk(sample_mu_);
  outcomes_[pid] = outcome;
}

std::shared_ptr<SystemInfo> make_sim_system_info() { return std::make_shared<SimSystemInfo>(); }

}  // namespace orbitane::platform
