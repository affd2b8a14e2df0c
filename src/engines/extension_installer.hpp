#pragma once
// Versioned extensions: archives unpacked into a folder per version, one of which is active
// behind the directory link `current`, recorded in `current.json`.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engines/engine_settings.hpp"

namespace orbitane::engines {

// Whether an extension id or version may name one folder (and reach a command line): not empty,
// ".", "..", no separator, drive prefix, NUL, double quote, or any of & | < > ^ %.
bool is_valid_extension_name(std::string_view value);

// The backup folder's name for a version folder: the whole version and ".bak".
std::string backup_name(std::string_view version);

// The content of current.json: three lines, no line break at the end.
std::string current_json(std::string_view version);

// install_plugin_command {id, version, url, hash}: downloads the archive into memory, checks its
// SHA-256 (letter case aside), unpacks it (7z when the URL ends in ".7z", else zip) into
// temp_install and renames that to the version folder. Answers "Installation successful".
Result<Json> install_plugin_command(const EngineSettings& settings, const std::string& id, const std::string& version,
                                    const std::string& url, const std::string& hash);

// set_active_plugin_version {id, version}: writes current.json and points `current` at the version
// folder, replacing a link there whether or not its target still exists. Answers
// "Active version set to {version}".
Result<Json> set_active_plugin_version(const EngineSettings& settings, const std::string& id,
                                       const std::string& version);

}  // namespace orbitane::engines
