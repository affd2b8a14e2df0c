#include "desktop/process_manager.hpp"

namespace orbitane::desktop {

OcrHelper::OcrHelper(std::filesystem::path plugin_path) : plugin_path_(std::move(plugin_path)) {}

}  // namespace orbitane::desktop
