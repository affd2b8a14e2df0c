#pragma once
// The clipboard commands: read and write its text, paste a text with Control+V, and put files on
// it. A clipboard held by another program is tried six times, settings.clipboard_retry_pause apart.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/desktop_settings.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"

namespace orbitane::desktop {

inline constexpr int kClipboardAttempts = 6;

// The clipboard's text as the commands see it: up to its first NUL character. Error: the
// clipboard error text.
Result<std::string> clipboard_get_text(platform::Clipboard& clipboard, const DesktopSettings& settings);
Status clipboard_set_text(platform::Clipboard& clipboard, const DesktopSettings& settings, std::string_view text);

// The text, or "" whatever went wrong.
std::string cmd_clipboard_read_text(platform::Clipboard& clipboard, const DesktopSettings& settings);
Status cmd_clipboard_write_text(platform::Clipboard& clipboard, const DesktopSettings& settings, std::string_view text);
// Places the text, then presses Control, clicks V and releases Control.
Status input_paste(platform::Clipboard& clipboard, platform::Input& input, const DesktopSettings& settings,
                   std::string_view text);
// Puts the files on the clipboard as copied files (each path taken literally, relative ones from
// the working folder). An empty list does nothing. Error: a path that does not exist, or the
// clipboard error text.
Status write_files_to_clipboard(platform::Clipboard& clipboard, const DesktopSettings& settings,
                                const std::vector<std::string>& paths);

}  // namespace orbitane::desktop
