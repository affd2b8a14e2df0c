#pragma once
// The archive programs on PATH, for the formats libarchive cannot read: 7-Zip (7z, 7zz or 7za),
// and unar with its lister lsar (tried when 7-Zip cannot list an archive). Their listings are
// read into entries (so that every name is checked before anything is unpacked) and they unpack
// into a folder of the caller's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/archive_reader.hpp"
#include "desktop/skill_ops.hpp"

namespace orbitane::desktop {

struct ArchiveTool {
  std::string kind;      // "7zip" or "unar"
  std::string lister;    // the program that lists (7z itself, or lsar)
  std::string unpacker;  // the program that unpacks (7z itself, or unar)
};

// The first tool on the op's search path: 7-Zip, else unar with lsar.
std::optional<ArchiveTool> find_archive_tool(const SkillOpEnv& env);

struct ToolListing {
  ArchiveTool tool;
  std::vector<ArchiveItem> items;
};
// The listing of the first tool on the search path that reads `archive` (7-Zip, then unar: a
// 7-Zip built without rar hands rar to unar); none when neither is there. Error: the first
// tool's failure text.
Result<std::optional<ToolListing>> list_with_tools(const SkillOpEnv& env, const std::string& archive);

// The entries of a 7-Zip technical listing (blocks of "Key = value" lines, one block per entry).
std::vector<ArchiveItem> parse_seven_zip_listing(std::string_view text);
// The entries of lsar's JSON listing (-j).
std::vector<ArchiveItem> parse_lsar_listing(std::string_view text);

// The entries of `archive` as the tool lists them. Error: its failure text.
Result<std::vector<ArchiveItem>> tool_list(const SkillOpEnv& env, const ArchiveTool& tool, const std::string& archive);

// Unpacks `archive` into the existing, empty folder `into` (the caller moves what it wants from
// there). Error: its failure text.
Status tool_extract(const SkillOpEnv& env, const ArchiveTool& tool, const std::string& archive, const std::string& into);

}  // namespace orbitane::desktop
