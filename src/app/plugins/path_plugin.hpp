#pragma once
// The path plug-in: the folders pages name by number (the base directories of desktop web-view
// shells) and lexical path operations on this system's paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::app::plugins {

enum class BaseDirectory : std::uint16_t {
  audio = 1, cache, config, data, local_data, document, download, picture, public_share, video, resource, temp,
  app_config, app_data, app_local_data, app_cache, app_log, desktop, executable, font, home, runtime, template_dir,
};

// What the folders of the application and of the user are on this machine.
struct BaseFolders {
  std::string identifier;            // names the application's own folders
  std::filesystem::path app_data;    // the shell's application data folder
  std::filesystem::path app_log;     // its log folder
  std::filesystem::path temp;        // this user's temporary folder (the scopes' "$TEMP")
  std::filesystem::path executable;  // the folder of the running program (empty: unknown)
};

// The folder `directory` stands for, or "unknown path" (a folder this machine does not have, a
// number that names none).
Result<std::filesystem::path> base_directory(const BaseFolders& folders, std::uint32_t directory);

// `path` relative to the folder (absolute: unchanged), or the folder itself without one.
Result<std::string> resolve_directory(const BaseFolders& folders, std::uint32_t directory,
                                      const std::optional<std::string>& path);

// Lexical: "." and ".." folded, separators single, no trailing separator but the root's; "" is ".".
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& paths);
// The paths joined from the working folder, normalized.
std::string resolve(const std::vector<std::string>& paths);
Result<std::string> dirname(std::string_view path);
Result<std::string> extname(std::string_view path);
// The last name, without `ext` when it ends in it.
Result<std::string> basename(std::string_view path, const std::optional<std::string>& ext);
bool is_absolute(std::string_view path);

}  // namespace orbitane::app::plugins
