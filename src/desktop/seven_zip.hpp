#pragma once
// The 7-Zip program from PATH, for the archive formats libarchive cannot read: its listing
// (`7z l -slt -ba`) read into entries, and extraction into a folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/archive_reader.hpp"
#include "desktop/skill_ops.hpp"

namespace orbitane::desktop {

// The first of 7z, 7zz and 7za on the op's search path.
std::optional<std::string> find_seven_zip(const SkillOpEnv& env);

// The entries of a technical listing (blocks of "Key = value" lines, one block per entry).
std::vector<ArchiveItem> parse_seven_zip_listing(std::string_view text);

// The entries of `archive` as 7-Zip lists them. Error: its failure text.
Result<std::vector<ArchiveItem>> seven_zip_list(const SkillOpEnv& env, const std::string& program,
                                                const std::string& archive);

// Unpacks `archive` into the existing, empty folder `into` (the caller moves what it wants from
// there). Error: its failure text.
Status seven_zip_extract(const SkillOpEnv& env, const std::string& program, const std::string& archive,
                         const std::string& into);

}  // namespace orbitane::desktop
