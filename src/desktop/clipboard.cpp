/*
 * Each operation runs through one retry loop that waits while another program holds the clipboard,
 * and the error left at the end becomes a text by its kind. The get and set functions do the work
 * for text, and the two cmd_ functions wrap them with the result the commands expect. Pasting sets
 * the text first and then sends the keystrokes through an InputSimulator. The file variant checks
 * every path before it touches the clipboard, so one bad path leaves the old contents in place.
 */
#include "desktop/clipboard.hpp"

#include <filesystem>
#include <thread>

#include "desktop/input.hpp"

namespace orbitane::desktop {
namespace {

namespace fs = std::filesystem;
using platform::ClipboardError;

std::string error_text(const ClipboardError& e) {
  switch (e.kind) {
    case ClipboardError::Kind::busy:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardError::Kind::no_text:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case ClipboardError::Kind::failed:
      break;
  }
  return "Unknown error while interacting with the clipboard: " + e.detail;
}

// Calls `op` until the clipboard is not held by another program, at most six times.
template <class Op>
auto with_retries(const DesktopSettings& settings, Op&& op) {
  auto r = op();
  // The call above is attempt one, so six attempts mean at most five pauses. Success or an error
  // other than busy ends the loop at once.
  for (int attempt = 1; attempt < kClipboardAttempts && !r && r.error().kind == ClipboardError::Kind::busy; ++attempt) {
    std::this_thread::sleep_for(settings.clipboard_retry_pause);
    r = op();
  }
  return r;
}

}  // namespace

Result<std::string> clipboard_get_text(platform::Clipboard& clipboard, const DesktopSettings& settings) {
  auto r = with_retries(settings, [&] { return clipboard.read_text(); });
  if (!r) return fail_text(error_text(r.error()));
  std::string text = std::move(*r);
  // A text holding "ab", a NUL and "cd" comes back as "ab".
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

Status clipboard_set_text(platform::Clipboard& clipboard, const DesktopSettings& settings, std::string_view text) {
  auto r = with_retries(settings, [&] { return clipboard.write_text(text); });
  if (!r) return fail_text(error_text(r.error()));
  return {};
}

std::string cmd_clipboard_read_text(platform::Clipboard& clipboard, const DesktopSettings& settings) {
  return clipboard_get_text(clipboard, settings).value_or("");
}

Status cmd_clipboard_write_text(platform::Clipboard& clipboard, const DesktopSettings& settings, std::string_view text) {
  if (auto st = clipboard_set_text(clipboard, settings, text); !st) return fail("设置剪贴板文本失败: {}", st.error());
  return {};
}

Status input_paste(platform::Clipboard& clipboard, platform::Input& input, const DesktopSettings& settings,
                   std::string_view text) {
  // The keys go out only once the text is placed; otherwise the target program would paste
  // whatever was there before.
  if (auto st = clipboard_set_text(clipboard, settings, text); !st) return fail("Failed to set clipboard: {}", st.error());
  InputSimulator sim(input);
  InputKey control = InputKey::of(platform::NamedKey::control);
  if (auto st = sim.key(control, KeyDirection::press); !st) return st;
  if (auto st = sim.key(InputKey::of(U'v'), KeyDirection::click); !st) return st;
  return sim.key(control, KeyDirection::release);
}

Status write_files_to_clipboard(platform::Clipboard& clipboard, const DesktopSettings& settings,
                                const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(p), ec);
    // A NUL is refused because system calls would end the path there and test a shorter one. The
    // link itself is looked at, so a link whose target is gone still counts as existing. The error
    // of fs::absolute is tested before ec is used again.
    if (p.empty() || p.find('\0') != std::string::npos || ec || !fs::exists(fs::symlink_status(abs, ec))) {
      return fail("Cannot find path '{}' because it does not exist.", p);
    }
    files.push_back(abs.lexically_normal());
  }
  auto r = with_retries(settings, [&] { return clipboard.write_files(files); });
  if (!r) return fail_text(error_text(r.error()));
  return {};
}

}  // namespace orbitane::desktop
