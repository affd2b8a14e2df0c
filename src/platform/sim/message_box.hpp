#pragma once
// A message box that answers what the test set (false at first) at once. Records
// "confirm <level> <title> | <message>" with level info, warning or error.
#include <atomic>
#include <memory>

#include "platform/message_box.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimMessageBox final : public MessageBox, public SimRecorder {
 public:
  bool confirm(std::string_view title, std::string_view message, MessageLevel level) override;
  void set_answer(bool ok) { answer_ = ok; }

 private:
  std::atomic<bool> answer_{false};
};

std::shared_ptr<SimMessageBox> make_sim_message_box();

}  // namespace orbitane::platform
