#pragma once
// Reading desktop entry files (".desktop", the launchers of this desktop): the "[Desktop Entry]"
// group, its keys, and the program an Exec line starts. Pure functions apart from the file read and
// the PATH look-up; safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orbitane::desktop_entry {

// The value of `key` in the "[Desktop Entry]" group of the entry text, its escapes (\s \n \t \r
// \\) resolved; none when the group or the key is missing. Localised keys ("Name[de]") are keys of
// their own.
std::optional<std::string> value(std::string_view text, std::string_view key);

// Every key of the "[Desktop Entry]" group with its value (escapes resolved), in the file's
// order; of a key written twice the first counts, as value() reads it.
std::vector<std::pair<std::string, std::string>> group(std::string_view text);

// The text of a desktop entry file (at most 1 MiB is read; only regular files); none when it
// cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

// The arguments of an Exec value: split at spaces, double quotes grouping (inside them a
// backslash escapes '"', '`', '$' and '\'). Error: an unterminated quote.
Result<std::vector<std::string>> exec_arguments(std::string_view exec);

// The value of `key` in a desktop entry file (as value() gives it); none when the file cannot be
// read (at most 1 MiB is read; only regular files) or lacks the key.
std::optional<std::string> file_value(const std::filesystem::path& file, std::string_view key);

// The program a desktop entry file starts: the first Exec argument, looked up on PATH when it has no
// "/" (the first executable file of that name). None when the file cannot be read (at most 1 MiB is
// read; only regular files), has no Exec, or names a program that cannot be found.
std::optional<std::string> exec_target(const std::filesystem::path& file);

// The first executable regular file named `program` in the folders of PATH (an empty entry: the
// working folder); none when there is none.
std::optional<std::string> find_on_path(const std::string& program);
// The same in the folders of `dirs` (a PATH value) instead of the environment's.
std::optional<std::string> find_on_path(const std::string& program, std::string_view dirs);

}  // namespace orbitane::desktop_entry
