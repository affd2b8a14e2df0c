#pragma once
// Resources of Windows executables and libraries (the PE/COFF format), read by our own code on
// every platform: the resource tree of the .rsrc data (type, name, language), and the fixed part of
// a version resource. Every offset is checked against the file; a damaged or hostile file gives an
// error or nothing, never a read outside the bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbitane::pe {

// Standard resource types.
inline constexpr std::uint16_t kRtIcon = 3;
inline constexpr std::uint16_t kRtGroupIcon = 14;
inline constexpr std::uint16_t kRtVersion = 16;

// A resource's type or name: a number, or a name (UTF-16 in the file, UTF-8 here).
struct ResourceId {
  std::optional<std::uint16_t> number;
  std::string name;
  bool operator==(const ResourceId&) const = default;
};

struct Resource {
  ResourceId type;
  ResourceId name;
  std::uint16_t language = 0;
  std::uint64_t offset = 0;  // where its bytes lie in the image
  std::uint64_t size = 0;
};

// The resources of one image.
class Resources {
 public:
  // Reads the image's resource tree. Error: not a PE image, or its headers or resource tree point
  // outside the file. An image without resources gives an empty list.
  static Result<Resources> from_bytes(std::string_view image);
  // The same for a file; a file that cannot be read fails with the system's text.
  static Result<Resources> from_file(const std::filesystem::path& path);

  const std::vector<Resource>& all() const { return items_; }
  // The resources of a numbered type, in the tree's order.
  std::vector<const Resource*> of_type(std::uint16_t type) const;
  // A resource's bytes; valid while this object lives.
  std::string_view bytes(const Resource& r) const;

 private:
  static Result<Resources> parse(std::string image);
  std::string image_;
  std::vector<Resource> items_;
};

// VS_FIXEDFILEINFO's file version: four 16-bit parts, most significant first.
struct FileVersion {
  std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
  std::string text() const;  // "a.b.c.d"
};

// The file version in a version resource's bytes (VS_VERSIONINFO with its fixed part); none when
// the block is too short, has no fixed part or its signature is wrong.
std::optional<FileVersion> fixed_file_version(std::string_view version_resource);

// The file version of an image file: its first version resource's fixed part; none when the file
// cannot be read, is no PE image or has no readable version resource.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// The largest icon of the image's first icon group (RT_GROUP_ICON, its entries' RT_ICON images) as
// an image file's bytes: the PNG itself when the icon is stored as one, else an .ico file holding
// that one icon (its DIB with the mask); none when there is no group or it names no icon held.
std::optional<std::string> largest_icon_image(const Resources& resources);

}  // namespace orbitane::pe
