#pragma once
// File icons that write an opaque white square at the size asked. An icon named by an absolute
// path needs the file to be there, and image bytes must begin as a PNG or an .ico does. Records
// "type_icon <file> <size>", "named_icon <name> <size>" and "image_icon <bytes> <size>"; failures
// by "type_icon", "named_icon" or "image_icon", the first two targeted by file or name.
#include <memory>

#include "platform/file_icons.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimFileIcons final : public FileIcons, public SimRecorder {
 public:
  Status write_type_icon(const std::filesystem::path& file, int size, const std::filesystem::path& png) override;
  Status write_named_icon(std::string_view name, int size, const std::filesystem::path& png) override;
  Status write_image_icon(std::string_view image, int size, const std::filesystem::path& png) override;
};

std::shared_ptr<SimFileIcons> make_sim_file_icons();

}  // namespace orbitane::platform
