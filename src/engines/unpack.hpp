#pragma once
// Writing zip entries into folders: one entry into one file, or a whole archive below a folder
// with entry names kept inside it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.hpp"
#include "core/zip_archive.hpp"

namespace orbitane::engines {

enum class WriteStep { create, copy };
struct WriteError {
  WriteStep step = WriteStep::create;
  std::string cause;
};

// Creates `target` (truncating it) with `mode` and copies entry `index` into it.
std::expected<void, WriteError> write_entry(const zip::Archive& archive, std::uint64_t index,
                                            const std::filesystem::path& target, mode_t mode = 0644);

// The mode an unpacked file gets: executable when the archive marks it so.
mode_t file_mode(const zip::Entry& entry);

// The error texts of a tree unpacking; each gets the path concerned (where it has one) and the cause.
struct UnpackTexts {
  std::function<std::string(std::string_view cause)> entry;
  std::function<std::string(const std::filesystem::path&, std::string_view cause)> make_dir;
  std::function<std::string(const std::filesystem::path&, std::string_view cause)> create_file;
  std::function<std::string(const std::filesystem::path&, std::string_view cause)> write_file;
};

// Unpacks every entry below `dest` in index order: names reduced to their ordinary components
// (zip::safe_relative_path), folder entries made with their parents, files created or truncated.
Status unpack_tree(const zip::Archive& archive, const std::filesystem::path& dest, const UnpackTexts& texts);

}  // namespace orbitane::engines
