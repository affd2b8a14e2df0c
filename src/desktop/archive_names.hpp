#pragma once
// Names and limits the archive ops share: an archive's name without its extensions, the most zip
// entries whose directory is read whole, and the texts naming the tool to install.
#include <cstdint>
#include <string>
#include <string_view>

namespace orbitane::desktop {

// Zip archives declaring more entries than this are read entry by entry.
inline constexpr std::uint64_t kZipDirectoryLimit = 200'000;

inline constexpr std::string_view kNeedSevenZipToList =
    "需要 7-Zip 来查看此格式的压缩包内容。请安装 7-Zip (sudo apt install 7zip)";
inline constexpr std::string_view kNeedSevenZipToExtract = "需要 7-Zip 来解压此格式。请安装 7-Zip (sudo apt install 7zip)。";

// The file name of `path` without its archive extension: both of ".tar.gz" (and the like), the
// one of ".tgz", ".zip", ".7z"...; "notes" stays "notes".
std::string archive_stem(std::string_view path);

}  // namespace orbitane::desktop
