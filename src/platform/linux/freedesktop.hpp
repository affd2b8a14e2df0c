#pragma once
// Writing the desktop's own files (application entries, media-type packages, the user's default
// handlers) and running its cache tools. Private to the Linux services.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform::freedesktop {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path data_home();
std::filesystem::path applications_dir();  // data_home()/applications

// An application entry that starts `program` with one argument, `field_code` ("%f": a local file
// path, "%u": a URL).
struct AppEntry {
  std::string file_name;  // "<id>.desktop"
  std::string name;
  std::string comment;
  std::string program;
  std::string field_code;
  std::vector<std::string> mime_types;
  std::string icon;  // absolute path, or empty
};

// The Exec value for the entry: the program quoted and escaped by the entry format's rules.
// Error: an empty or relative program, or control characters in it.
Result<std::string> exec_line(const std::string& program, std::string_view field_code);
// The Exec value that starts `program` with `args`, each quoted as one argument. Error: as
// exec_line, or control characters in an argument.
Result<std::string> exec_line(const std::string& program, const std::vector<std::string>& args);
// The entry format's string escapes of a value.
std::string escape_value(std::string_view v);
// Writes applications_dir()/file_name.
Status write_app_entry(const AppEntry& entry);
// Makes `desktop_file` the user's default for `mime_type` in $XDG_CONFIG_HOME/mimeapps.list,
// keeping every other line of that file.
Status set_default_handler(std::string_view mime_type, std::string_view desktop_file);
// Replaces `path` whole with `content` (temporary file, then rename), creating its folder; a file
// that already holds `content` is left alone, so its folder only changes when something did.
Status write_file(const std::filesystem::path& path, std::string_view content);
// Rebuild the user's desktop-entry cache and media-type database with the desktop's own tools
// (when installed), each only when an entry is newer than its cache. Failures are ignored.
void refresh_desktop_database();
void refresh_mime_database();
// True when `text` holds a control character (entries and packages are line-based texts).
bool has_control(std::string_view text);

}  // namespace orbitane::platform::freedesktop
