#pragma once
// Walking a folder into package entry names.
#include <filesystem>
#include <functional>
#include <string>

namespace orbitane::kite {

// The entry name of a path below a walked folder: its components with invalid UTF-8 replaced by
// U+FFFD, joined with "/", every backslash a "/" as well.
std::string entry_name_of(const std::filesystem::path& relative);

// Visits everything below `root` (not `root` itself): a folder before its contents, each folder in
// the order the file system lists it. Links are neither entered nor visited; entries the walk
// cannot read are skipped. `visit` gets the entry and its entry name.
void walk_folder(const std::filesystem::path& root,
                 const std::function<void(const std::filesystem::directory_entry&, const std::string&)>& visit);

}  // namespace orbitane::kite
