#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

// The setup hook: runs once on the event-loop thread when the start-up windows exist. An error is
// fatal to the application (only the tray icon can fail). The deep links and the ".kite" file type
// are registered on the blocking pool, started by the hook and not waited for.
Status on_setup(shell::App& app);

// Steps of the hook.
// Dark title bar for the windows that ask for one; silent when they do not exist.
void apply_dark_title_bar(shell::App& app, platform::Platform& platform);
// Registers the deep-link schemes of the application context with `program` as their handler.
// Runs on the blocking pool.
void register_deep_links(const shell::AppConfig& config, platform::Platform& platform, const std::string& program);
// The OCR helper below the application data folder `base` (see the layout in the .cpp); `shipped`
// (may be empty) is the helper that comes with the program, used when none is installed there.
std::filesystem::path locate_ocr_helper(const std::filesystem::path& base, const std::filesystem::path& shipped = {});
// The helper shipped beside the executable `program`; empty when there is none.
std::filesystem::path shipped_ocr_helper(const std::filesystem::path& program);

}  // namespace orbitane::app
