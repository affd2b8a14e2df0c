/*
 * Builds the two complete sets of services the application can run on, one wired to the Linux
 * machine and one held in memory. Both functions fill the same holder field by field, so callers
 * work through the interfaces and need not know which set they were given. Most services are made
 * independently of the others, while the ones concerned with the screen are tied together by a
 * common display or simulated desktop created midway through. The holder is handed back only after
 * its last field has been assigned.
 */
#include "platform/platform.hpp"

#include "platform/linux/accessibility.hpp"
#include "platform/linux/association_notifier.hpp"
#include "platform/linux/credential_store.hpp"
#include "platform/linux/deep_links.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/file_watcher.hpp"
#include "platform/linux/gpu.hpp"
#include "platform/linux/process.hpp"
#include "platform/linux/program_info.hpp"
#include "platform/linux/registry.hpp"
#include "platform/linux/system_info.hpp"
#include "platform/linux/window_attributes.hpp"
#include "platform/sim/file_watcher.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/picker_screen.hpp"
#include "platform/sim/picker_screen.hpp"
#include "platform/sim/accessibility.hpp"
#include "platform/sim/clipboard.hpp"
#include "platform/sim/credential_store.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/input.hpp"
#include "platform/sim/gpu.hpp"
#include "platform/sim/process.hpp"
#include "platform/sim/registry.hpp"
#include "platform/sim/services.hpp"
#include "platform/sim/system_info.hpp"
#include "platform/sim/window_attributes.hpp"
#include "platform/linux/system_ocr.hpp"
#include "platform/linux/file_icons.hpp"
#include "platform/linux/launcher.hpp"
#include "platform/linux/message_box.hpp"
#include "platform/sim/system_ocr.hpp"
#include "platform/sim/file_icons.hpp"
#include "platform/sim/launcher.hpp"
#include "platform/sim/message_box.hpp"
#include "platform/linux/file_dialogs.hpp"
#include "platform/linux/global_shortcuts.hpp"
#include "platform/sim/file_dialogs.hpp"
#include "platform/linux/notifications.hpp"
#include "platform/sim/global_shortcuts.hpp"
#include "platform/sim/notifications.hpp"

namespace orbitane::platform {

std::shared_ptr<Platform> linux_platform() {
  // Every field starts as a null pointer, so a service left out below still compiles and shows up
  // only when somebody uses it.
  auto p = std::make_shared<Platform>();
  p->window_attributes = make_linux_window_attributes();
  p->registry = make_linux_registry();
  p->association_notifier = make_linux_association_notifier();
  p->desktop_entries = make_linux_desktop_entries();
  p->deep_links = make_linux_deep_links();
  p->program = make_linux_program_info();
  p->gpu = make_linux_gpu_probe();
  p->system_info = make_linux_system_info();
  p->processes = make_linux_processes();
  p->file_watcher = make_linux_file_watcher();
  p->system_ocr = make_linux_system_ocr();
  p->launcher = make_linux_launcher();
  p->message_box = make_linux_message_box();
  p->file_icons = make_linux_file_icons();
  // One display object is obtained here and passed to each service that needs it, so they all work
  // with the same one; it has to exist before the first of them is made.
  auto display = x11_display();
  p->monitors = make_linux_monitors(display);
  p->windows = make_linux_top_level_windows(display);
  p->pixels = make_linux_screen_pixels(display);
  p->window_actions = make_linux_window_actions(display);
  p->input = make_linux_input(display);
  p->clipboard = make_linux_clipboard(display);
  // Accessibility is built on the windows service rather than on the display. The field is still
  // null until the windows line above has run, so this line must stay below it.
  p->accessibility = make_linux_accessibility(p->windows);
  p->picker_screen = make_linux_picker_screen(display);
  p->credentials = make_linux_credential_store();
  p->global_shortcuts = make_linux_global_shortcuts(display);
  p->notifications = make_linux_notifications();
  p->file_dialogs = make_linux_file_dialogs();
  return p;
}

std::shared_ptr<Platform> sim_platform() {
  auto p = std::make_shared<Platform>();
  p->window_attributes = make_sim_window_attributes();
  p->registry = make_sim_registry();
  p->association_notifier = make_sim_association_notifier();
  p->desktop_entries = make_sim_desktop_entries();
  p->deep_links = make_sim_deep_links();
  p->program = make_sim_program_info();
  p->gpu = make_sim_gpu_probe();
  p->system_info = make_sim_system_info();
  p->processes = make_sim_processes();
  p->file_watcher = make_sim_file_watcher();
  p->system_ocr = make_sim_system_ocr();
  p->launcher = make_sim_launcher();
  p->message_box = make_sim_message_box();
  p->file_icons = make_sim_file_icons();
  // Each call creates its own desktop, so two simulated platforms share no windows or pixels.
  // Within one platform, the services given this pointer see the same state: a change made to the
  // desktop through one can be observed through the others.
  auto desktop = std::make_shared<SimDesktop>();
  p->monitors = make_sim_monitors(desktop);
  p->windows = make_sim_top_level_windows(desktop);
  p->pixels = make_sim_screen_pixels(desktop);
  p->window_actions = make_sim_window_actions(desktop);
  p->input = make_sim_input();
  p->clipboard = make_sim_clipboard();
  // Unlike its Linux counterpart, this one takes no windows service: its tree is filled
  // separately, and a window put on the simulated desktop does not appear in it.
  p->accessibility = make_sim_accessibility();
  p->picker_screen = make_sim_picker_screen(desktop);
  p->credentials = make_sim_credential_store();
  p->global_shortcuts = make_sim_global_shortcuts();
  p->notifications = make_sim_notifications();
  p->file_dialogs = make_sim_file_dialogs();
  return p;
}

}  // namespace orbitane::platform
