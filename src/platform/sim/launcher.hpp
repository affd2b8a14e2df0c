#pragma once
// A launcher that starts nothing. Records "start <program> <args...>" and "open <target>" (one
// space between parts); failures by operation "start" or "open", targeted by program or target.
// A program marked with set_not_a_program() is refused as no program.
#include <memory>
#include <mutex>
#include <set>

#include "platform/launcher.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimLauncher final : public Launcher, public SimRecorder {
 public:
  std::expected<void, LaunchError> start(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  Status open(const std::string& target) override;
  void set_not_a_program(std::filesystem::path program);

 private:
  std::mutex mu_;
  std::set<std::filesystem::path> not_programs_;
};

std::shared_ptr<SimLauncher> make_sim_launcher();

}  // namespace orbitane::platform
