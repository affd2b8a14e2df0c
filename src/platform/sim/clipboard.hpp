#pragma once
// A clipboard in memory: text or a list of files. It can be held by "another program" for a
// number of attempts (each call then fails as busy), and calls fail when a failure is set for
// "clipboard.read_text", "clipboard.write_text" or "clipboard.write_files". Thread-safe.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimClipboard final : public Clipboard, public SimRecorder {
 public:
  ClipboardResult<std::string> read_text() override;
  ClipboardResult<void> write_text(std::string_view text) override;
  ClipboardResult<void> write_files(std::span<const std::filesystem::path> files) override;

  // The next `attempts` calls find the clipboard held by another program.
  void hold_for(int attempts);
  std::optional<std::string> text() const;
  std::vector<std::filesystem::path> files() const;

 private:
  ClipboardResult<void> check(std::string call, std::string_view op);

  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::vector<std::filesystem::path> files_;
  int held_ = 0;
};

std::shared_ptr<Clipboard> make_sim_clipboard();

}  // namespace orbitane::platform
