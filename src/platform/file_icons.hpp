#pragma once
// The desktop's icons for files: the icon of a file's type, and icons by theme name.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::platform {

class FileIcons {
 public:
  FileIcons() = default;
  FileIcons(const FileIcons&) = delete;
  FileIcons& operator=(const FileIcons&) = delete;
  virtual ~FileIcons() = default;

  // Writes to `png` the icon the desktop shows for files of the type of `file` (by its contents
  // when it exists, else by its name), as an RGBA PNG of `size` x `size` pixels. Error: no icon
  // for the type or its generic kind, or the PNG cannot be written. Thread-safe.
  virtual Status write_type_icon(const std::filesystem::path& file, int size, const std::filesystem::path& png) = 0;

  // The same for an icon named as desktop entries name them: a theme icon name, or an absolute
  // path of an image file. Error: no icon of that name, or an image file that cannot be read.
  virtual Status write_named_icon(std::string_view name, int size, const std::filesystem::path& png) = 0;

  // The same for an icon given as the bytes of an image file (an .ico or a PNG). An icon whose
  // alpha channel is zero throughout (it carries none) comes out opaque. Error: the bytes are no
  // image the decoder knows.
  virtual Status write_image_icon(std::string_view image, int size, const std::filesystem::path& png) = 0;
};

}  // namespace orbitane::platform
