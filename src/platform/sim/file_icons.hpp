#pragma once
// File icons that write a small fixed PNG. Records "type_icon <file> <size>" and
// "named_icon <name> <size>", "image_icon <bytes> <size>"; failures by "type_icon" or "named_icon", targeted by file or name.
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
