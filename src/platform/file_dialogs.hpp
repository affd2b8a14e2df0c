#pragma once
// The system's file and folder choosers and message dialogs, as the user answers them.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;  // a folder to start in, or (saving) a file name or path to propose
  std::vector<FileFilter> filters;
  bool directory = false;  // choose folders
  bool multiple = false;   // choose several
};

enum class DialogKind { info, warning, error };
enum class DialogButtons { ok, ok_cancel, yes_no };

class FileDialogs {
 public:
  FileDialogs() = default;
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;
  virtual ~FileDialogs() = default;

  // Each shows its dialog and blocks until the user answers it: callers run them as long jobs.
  // Thread-safe; every call shows a dialog of its own. Error: no dialog can be shown (no display).

  // The chosen paths (absolute), none when the user cancelled.
  virtual Result<std::optional<std::vector<std::string>>> open(const FileDialogOptions& options) = 0;
  // The path to save to, none when the user cancelled.
  virtual Result<std::optional<std::string>> save(const FileDialogOptions& options) = 0;
  // True when the user chose OK or Yes.
  virtual Result<bool> message(const std::string& title, const std::string& message, DialogKind kind,
                               DialogButtons buttons) = 0;
};

}  // namespace orbitane::platform
