#pragma once
// File types of the desktop: a document type (its file-name extension and media type) and the
// program that opens it, so that opening such a file from the file manager starts the program
// with the file's path as an argument. And launchers: files on the desktop that start a program
// with fixed arguments when opened.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

struct FileTypeEntry {
  std::string app_id;       // names the entry (a reverse-domain identifier)
  std::string app_name;     // shown as the handler's name
  std::string program;      // absolute path of the program to start
  std::string mime_type;    // e.g. "application/x-example"
  std::string extension;    // with its dot, matched without regard to letter case
  std::string description;  // the document type's name
  std::string icon;         // absolute path of an icon file; empty: none
};

struct LauncherEntry {
  std::string name;                // shown with the launcher's icon
  std::string comment;             // empty: none
  std::string program;             // absolute path of the program to start
  std::vector<std::string> args;   // each reaches the program as one argument, unchanged
  std::string working_dir;         // empty: none
  std::string icon;                // absolute path of an icon file; empty: none
};

class DesktopEntries {
 public:
  DesktopEntries() = default;
  DesktopEntries(const DesktopEntries&) = delete;
  DesktopEntries& operator=(const DesktopEntries&) = delete;
  virtual ~DesktopEntries() = default;

  // Installs or replaces the file type for the current user. Takes effect once the association
  // change is announced (AssociationNotifier). Error: an unusable entry (empty program, a text
  // with control characters; nothing is written then) or a file that cannot be written.
  // Thread-safe.
  virtual Status install_file_type(const FileTypeEntry& entry) = 0;

  // Writes the launcher `file`, replacing it whole (readers see the old file or the new one), and
  // marks it as a program the desktop may start. Error: an unusable entry (a program path that is
  // not absolute, a text or argument with control characters; nothing is written then) or a file
  // that cannot be written. Thread-safe.
  virtual Status write_launcher(const std::filesystem::path& file, const LauncherEntry& entry) = 0;
};

}  // namespace orbitane::platform
