#pragma once
// The system's message box: a modal dialog above every window that asks the user to confirm.
#include <string_view>

namespace orbitane::platform {

enum class MessageLevel { info, warning, error };

class MessageBox {
 public:
  MessageBox() = default;
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;
  virtual ~MessageBox() = default;

  // Shows `message` under `title` with the level's icon and the buttons OK (the default: Return
  // chooses it) and Cancel, kept above other windows, and blocks until the user closes it. True
  // when OK was chosen; false for Cancel, Escape or the close button, and when no box can be
  // shown (no display). Never fails otherwise. Safe from several threads: each call shows its
  // own box. It waits on a person: callers run it as a long job.
  virtual bool confirm(std::string_view title, std::string_view message, MessageLevel level) = 0;
};

}  // namespace orbitane::platform
