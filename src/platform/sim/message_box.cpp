/*
 * Formats the question as one line for the recorder and returns the preset answer without waiting
 * for anyone.
 */
#include "platform/sim/message_box.hpp"

#include <string>

namespace orbitane::platform {

bool SimMessageBox::confirm(std::string_view title, std::string_view message, MessageLevel level) {
  // Levels other than error and warning are recorded as info.
  const char* name = level == MessageLevel::error ? "error" : level == MessageLevel::warning ? "warning" : "info";
  (void)record("confirm " + std::string(name) + " " + std::string(title) + " | " + std::string(message), "confirm");
  return answer_;
}

std::shared_ptr<SimMessageBox> make_sim_message_box() { return std::make_shared<SimMessageBox>(); }

}  // namespace orbitane::platform
