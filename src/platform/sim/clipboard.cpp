/*
 * Holds one content in memory, a text or a list of files, and each write clears the other kind.
 * Reads and writes first pass through check, which records the call and decides whether it fails;
 * the content is touched only after that, under a second lock of the mutex. The test-side calls
 * hold_for, text and files go round check, so they use up no held attempt.
 */
#include "platform/sim/clipboard.hpp"

namespace orbitane::platform {

ClipboardResult<void> SimClipboard::check(std::string call, std::string_view op) {
  auto st = record(std::move(call), op);
  std::lock_guard lk(mu_);
  // Busy wins over a set failure, and the call is recorded either way: after hold_for(2) two calls
  // report busy and the third gets the result of record.
  if (held_ > 0) {
    --held_;
    return std::unexpected(ClipboardError{ClipboardError::Kind::busy, "held by another program"});
  }
  if (!st) return std::unexpected(ClipboardError{ClipboardError::Kind::failed, st.error()});
  return {};
}

ClipboardResult<std::string> SimClipboard::read_text() {
  if (auto c = check("clipboard.read_text", "clipboard.read_text"); !c) return std::unexpected(c.error());
  std::lock_guard lk(mu_);
  if (!text_) return std::unexpected(ClipboardError{ClipboardError::Kind::no_text, {}});
  return *text_;
}

ClipboardResult<void> SimClipboard::write_text(std::string_view text) {
  if (auto c = check("clipboard.write_text", "clipboard.write_text"); !c) return c;
  std::lock_guard lk(mu_);
  text_ = std::string(text);
  files_.clear();
  return {};
}

ClipboardResult<void> SimClipboard::write_files(std::span<const std::filesystem::path> files) {
  if (auto c = check("clipboard.write_files", "clipboard.write_files"); !c) return c;
  std::lock_guard lk(mu_);
  text_.reset();
  files_.assign(files.begin(), files.end());
  return {};
}

void SimClipboard::hold_for(int attempts) {
  std::lock_guard lk(mu_);
  held_ = attempts;
}

std::optional<std::string> SimClipboard::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<std::filesystem::path> SimClipboard::files() const {
  std::lock_guard lk(mu_);
  return files_;
}

std::shared_ptr<Clipboard> make_sim_clipboard() { return std::make_shared<SimClipboard>(); }

}  // namespace orbitane::platform
