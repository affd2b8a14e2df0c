#pragma once
// The platform services, as one shared state: every service the application uses of the machine
// is reached through this holder, never by calling the system directly. `linux_platform()` gives
// the real services of this machine, `sim_platform()` in-memory ones that record their calls and
// fail when told to (sim/). A test may swap single services of either.
//
// Adding a service: an interface header here (interface only, a contract per method), a class in
// linux/ and one in sim/, a factory for each (make_linux_<service>, make_sim_<service>), a field
// below and one line in each of the two functions in platform.cpp.
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/association_notifier.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/deep_links.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/file_watcher.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/gpu.hpp"
#include "platform/input.hpp"
#include "platform/monitors.hpp"
#include "platform/picker_screen.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/program_info.hpp"
#include "platform/registry.hpp"
#include "platform/screen_pixels.hpp"
#include "platform/system_info.hpp"
#include "platform/system_ocr.hpp"
#include "platform/file_icons.hpp"
#include "platform/launcher.hpp"
#include "platform/message_box.hpp"
#include "platform/top_level_windows.hpp"
#include "platform/window_actions.hpp"
#include "platform/window_attributes.hpp"

namespace orbitane::platform {

struct Platform {
  std::shared_ptr<WindowAttributes> window_attributes;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<AssociationNotifier> association_notifier;
  std::shared_ptr<DesktopEntries> desktop_entries;
  std::shared_ptr<DeepLinks> deep_links;
  std::shared_ptr<ProgramInfo> program;
  std::shared_ptr<GpuProbe> gpu;
  std::shared_ptr<SystemInfo> system_info;
  std::shared_ptr<Processes> processes;
  std::shared_ptr<FileWatcher> file_watcher;
  std::shared_ptr<SystemOcr> system_ocr;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<MessageBox> message_box;
  std::shared_ptr<FileIcons> file_icons;
  std::shared_ptr<Monitors> monitors;
  std::shared_ptr<TopLevelWindows> windows;
  std::shared_ptr<ScreenPixels> pixels;
  std::shared_ptr<WindowActions> window_actions;
  std::shared_ptr<Input> input;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<PickerScreen> picker_screen;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<GlobalShortcuts> global_shortcuts;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<FileDialogs> file_dialogs;
};

std::shared_ptr<Platform> linux_platform();
std::shared_ptr<Platform> sim_platform();

}  // namespace orbitane::platform
