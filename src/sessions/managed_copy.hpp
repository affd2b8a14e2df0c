#pragma once
// Copies into a managed folder (a session's `file`, the loft's `files`) never replace a file: the
// wanted name first, then the stem, "_", a counter from 1 and the extension.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "sessions/staged_file.hpp"

namespace orbitane::sessions {

// The last name component of `path`, trailing separators and "." components ignored; none when
// there is none (a root, an empty path, a path ending in "..").
std::optional<std::string> final_name(std::string_view path);

// Candidate `n` (n >= 1) for `name`: "stem_n.ext" when the name has a non-empty extension (the
// text after its last dot, a leading dot not counting), else "stem_n" with a final dot dropped:
// report.pdf -> report_1.pdf, archive.tar.gz -> archive.tar_1.gz, .env -> .env_1, notes. -> notes_1.
std::string numbered_name(std::string_view name, unsigned n);

// Copies the regular file `source` (links followed) into `dir` as prefix + name, or as the first
// prefix + numbered_name(name, n) that no entry of `dir` (a dangling link included) holds. The copy
// is written as a StagedFile, flushed, then linked under its name: a file that appears meanwhile is
// never replaced, and a copy that fails or is cut short by a crash leaves no file under any of these
// names. `unnamed_staging` false: stage under a hidden name (see StagedFile). Answers the new path,
// or the system's error text.
Result<std::filesystem::path> copy_without_overwrite(const std::filesystem::path& source,
                                                     const std::filesystem::path& dir, std::string_view prefix,
                                                     std::string_view name, bool unnamed_staging = true);

// Publishes a finished staged file of `dir` under the first free name of the series above.
Result<std::filesystem::path> publish_without_overwrite(StagedFile& staged, const std::filesystem::path& dir,
                                                        std::string_view prefix, std::string_view name);

}  // namespace orbitane::sessions
