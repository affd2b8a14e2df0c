/*
 * Keeps the call log and the failure table under one mutex, so logging a call and looking up its
 * failure happen as one step.
 */
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

void SimRecorder::set_failure(std::string op, std::string error, std::string target) {
  std::lock_guard lk(mu_);
  failures_[{std::move(op), std::move(target)}] = std::move(error);
}

void SimRecorder::clear_failures() {
  std::lock_guard lk(mu_);
  failures_.clear();
}

std::vector<std::string> SimRecorder::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

Status SimRecorder::record(std::string call, std::string_view op, std::string_view target) const {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(call));
  // The exact target is looked up before the empty one, so an error set for one target wins over
  // the operation's general error.
  for (std::string_view t : {target, std::string_view{}}) {
    auto it = failures_.find(std::pair<std::string, std::string>(op, t));
    if (it != failures_.end()) return fail_text(it->second);
  }
  return {};
}

}  // namespace orbitane::platform
