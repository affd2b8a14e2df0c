/*
 * Turns launch requests into recorder calls and starts nothing. The outcome comes from the
 * recorder's status and from a set of paths marked as not programs.
 */
#include "platform/sim/launcher.hpp"

namespace orbitane::platform {

std::expected<void, LaunchError> SimLauncher::start(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  std::string call = "start " + program.string();
  for (const auto& a : args) call += " " + a;
  auto st = record(call, "start", program.string());
  {
    std::lock_guard lk(mu_);
    // Looked up after the call went to the recorder, so a refused start is noted too, and before
    // st is tested, so the mark wins over a set failure.
    if (not_programs_.contains(program)) return std::unexpected(LaunchError{true, "Exec format error"});
  }
  if (!st) return std::unexpected(LaunchError{false, st.error()});
  return {};
}

Status SimLauncher::open(const std::string& target) { return record("open " + target, "open", target); }

void SimLauncher::set_not_a_program(std::filesystem::path program) {
  std::lock_guard lk(mu_);
  not_programs_.insert(std::move(program));
}

std::shared_ptr<SimLauncher> make_sim_launcher() { return std::make_shared<SimLauncher>(); }

}  // namespace orbitane::platform
