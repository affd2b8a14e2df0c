#pragma once
// The desktop's clipboard: text, and lists of files as a file manager copies them.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace orbitane::platform {

struct ClipboardError {
  enum class Kind {
    busy,     // another program holds the clipboard just now; trying again may work
    no_text,  // the clipboard holds no text (it is empty, or holds files or a picture)
    failed,   // anything else, told by `detail`
  };
  Kind kind = Kind::failed;
  std::string detail;
};

template <class T>
using ClipboardResult = std::expected<T, ClipboardError>;

class Clipboard {
 public:
  Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  virtual ~Clipboard() = default;

  // The clipboard's text, UTF-8, whole (NUL characters included). Errors: busy, no_text, or
  // failed (the owning program did not answer in time, no display). One attempt; the caller
  // decides whether to try again. Safe to call from several threads at once.
  virtual ClipboardResult<std::string> read_text() = 0;

  // Makes `text` the clipboard's only content, replacing whatever was on it (the empty text too).
  // The content stays offered until another program takes the clipboard. Errors: busy, failed.
  // Thread-safe.
  virtual ClipboardResult<void> write_text(std::string_view text) = 0;

  // Makes the files (absolute paths, in order) the clipboard's only content, as copied files.
  // Errors: busy, failed. Thread-safe.
  virtual ClipboardResult<void> write_files(std::span<const std::filesystem::path> files) = 0;
};

}  // namespace orbitane::platform
