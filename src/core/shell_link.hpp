#pragma once
// Shell links (".lnk" shortcut files) in their documented binary layout: a 76-byte header, an
// optional item-id list, an optional LinkInfo structure (where the target lies: a local base path
// or a network share, and a common path suffix), then the optional strings (name, relative path,
// working folder, arguments, icon location) and extra data blocks. All numbers are little-endian.
//
// The reader here takes what a shortcut says about its target; the item-id list and extra data are
// skipped. The writer makes a shortcut to a local file: LinkInfo with the target as its local base
// path, then the strings in UTF-16, then the terminal extra-data block. Pure functions apart from
// the file reads, safe from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbitane::shell_link {

// LinkFlags of the header.
enum Flag : std::uint32_t {
  kHasLinkTargetIdList = 0x1,
  kHasLinkInfo = 0x2,
  kHasName = 0x4,
  kHasRelativePath = 0x8,
  kHasWorkingDir = 0x10,
  kHasArguments = 0x20,
  kHasIconLocation = 0x40,
  kIsUnicode = 0x80,
  kForceNoLinkInfo = 0x100,
};

// LinkInfoFlags.
enum LinkInfoFlag : std::uint32_t {
  kVolumeIdAndLocalBasePath = 0x1,
  kCommonNetworkRelativeLinkAndPathSuffix = 0x2,
};

inline constexpr std::uint32_t kHeaderSize = 0x4C;
// The class id of a shell link, {00021401-0000-0000-C000-000000000046}, as stored.
inline constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Texts are UTF-8. A text the shortcut stores in the system's 8-bit code page is taken as UTF-8
// when it is valid UTF-8, else with each invalid sequence replaced by U+FFFD.
struct ShellLink {
  std::uint32_t flags = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t file_size = 0;
  std::int32_t icon_index = 0;
  std::uint32_t show_command = 0;
  // From LinkInfo: the local base path joined with the common path suffix ("C:\dir\file.txt"), or
  // the share's name joined with it ("\\server\share\file.txt").
  std::optional<std::string> local_path;
  std::optional<std::string> network_path;
  // The strings, as stored.
  std::optional<std::string> name;
  std::optional<std::string> relative_path;  // relative to the folder of the shortcut
  std::optional<std::string> working_dir;
  std::optional<std::string> arguments;
  std::optional<std::string> icon_location;
};

// Reads a shortcut from its bytes. Error: not a shell link (size or class id of the header), or a
// structure that runs past the end of the data or past its own stated size.
Result<ShellLink> parse(std::string_view bytes);

// Reads and parses the file (at most 1 MiB of it is read: a shortcut is a few KiB). Error: the
// system's text, or parse's.
Result<ShellLink> read_file(const std::filesystem::path& file);

// The path the shortcut points to: the LinkInfo local path, else its network path, else the
// relative path taken from `link_folder` (the folder holding the shortcut; "\" read as "/"). None
// when the shortcut names no file (a shortcut to a shell object).
std::optional<std::string> target_path(const ShellLink& link, const std::filesystem::path& link_folder);

// A shortcut to write. Texts are UTF-8; one that is not valid UTF-8 is written as the empty text
// (a path of the file system may hold any bytes).
struct NewLink {
  std::string target;  // the file the shortcut starts, an absolute path
  std::optional<std::string> arguments;
  std::optional<std::string> working_dir;
  std::optional<std::string> description;  // stored as the name string
  std::optional<std::string> icon_location;
  std::int32_t icon_index = 0;
};

// Which part of a NewLink could not be stored.
enum class LinkPart { target, arguments, working_dir, description, icon_location };

struct LinkError {
  LinkPart part = LinkPart::target;
  std::string text;
};

// The bytes of the shortcut. Error: a text longer than a shortcut can hold (65535 UTF-16 units for
// the strings, 32767 for the target, which LinkInfo stores twice), naming the part.
std::expected<std::string, LinkError> serialize(const NewLink& link);

}  // namespace orbitane::shell_link
