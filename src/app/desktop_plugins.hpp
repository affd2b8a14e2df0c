#pragma once
// The bodies of the desktop plug-ins' commands other than windows: start at login, global
// shortcuts, notifications, dialogs.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

// The platform services the application was assembled with. Throws when none are registered (a
// command then answers the text): nothing falls back to the machine's own.
platform::Platform& platform_of(shell::App& app);

// Start at login: an XDG autostart entry, "$XDG_CONFIG_HOME/autostart/<identifier>.desktop",
// starting this program with the autostart plug-in's arguments.
std::filesystem::path autostart_entry(const shell::App& app);
Status autostart_enable(shell::App& app);
Status autostart_disable(shell::App& app);
bool autostart_is_enabled(shell::App& app);

// The application's global shortcuts (the platform's).
platform::GlobalShortcuts& shortcuts(shell::App& app);
// Takes each combination in turn; each press and release goes to the page's channel `handler` as
// {"shortcut", "id", "state": "Pressed" | "Released"}. The first failure ends the call with its
// text (those taken before it stay taken).
Status register_shortcuts(shell::App& app, const std::vector<std::string>& list, const Json& handler,
                          std::string_view window);

// {"title", "body"?, "icon"?}, or a title text. Permission is always granted. A notification for
// later ("schedule") is refused: nothing here keeps one until its time.
Status notify(shell::App& app, const Json& options);

// What the notification plug-in keeps for the pages: the texts of the notifications it showed (by
// the desktop's id) and the channels and action types pages declared. This desktop shows every
// notification alike: channels and action types change nothing in how it looks. Thread-safe.
class NotificationRecords {
 public:
  void shown(std::uint32_t id, Json texts);
  // The shown ones still on the desktop: [{"id", "title", "body"}].
  Json active(const std::vector<std::uint32_t>& open) const;
  void set_channel(Json channel);
  void delete_channel(const std::string& id);
  Json channels() const;
  void set_action_types(Json types);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint32_t, Json>> shown_;
  std::vector<Json> channels_;
  Json action_types_ = Json::array();
};

// Shows each of the list (as notify) and stops at the first failure.
Status notify_batch(shell::App& app, const Json& list);
// The notifications shown and still on the desktop.
Json notifications_active(shell::App& app);
// Takes the listed ones ([{"id"}] or ids) off the desktop.
Status notifications_remove_active(shell::App& app, const Json& list);

// Dialogs ({"title", "defaultPath", "filters": [{"name", "extensions"}], "directory", "multiple"}):
// open answers null (cancelled), the path, or with "multiple" the list of paths; save null or the
// path; message shows the text with {"title", "kind": "info" | "warning" | "error"} and answers
// null once it is closed.
Result<Json> dialog_open(shell::App& app, const Json& options);
Result<Json> dialog_save(shell::App& app, const Json& options);
Status dialog_message(shell::App& app, const std::string& message, const Json& options);

}  // namespace orbitane::app
