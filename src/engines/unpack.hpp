#pragma once
// The engine installers' unpacking: a whole archive below a folder with entry names kept inside
// it, through the one zip extraction (no link followed below the folder, a budget of bytes and
// entries), its failures worded by each installer.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"
#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"

namespace orbitane::engines {

// The mode an unpacked file gets: executable when the archive marks it so.
mode_t file_mode(const zip::Entry& entry);

// The error texts of an unpacking; each gets the path concerned (where it has one) and the cause.
struct UnpackTexts {
  std::function<std::string(std::string_view cause)> entry;
  std::function<std::string(const std::filesystem::path&, std::string_view cause)> make_dir;
  std::function<std::string(const std::filesystem::path&, std::string_view cause)> create_file;
  std::function<std::string(const std::filesystem::path&, std::string_view cause)> write_file;
};

// The text of a failed extraction step (a budget refusal reads as a failed write).
std::string unpack_error_text(const zip::ExtractError& e, const UnpackTexts& texts);

// Unpacks every entry below `dest` in index order: names reduced to their ordinary components
// (zip::safe_relative_path), folder entries made with their parents, files created or truncated
// with file_mode().
Status unpack_tree(const zip::Archive& archive, const std::filesystem::path& dest, const zip::ExtractLimits& limits,
                   const UnpackTexts& texts);

}  // namespace orbitane::engines
