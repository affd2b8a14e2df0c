#pragma once
// The event plug-in: pages send events to every window or to one window by label, and name the
// events they listen to. Events reach a page over its own window's event stream, so an event sent
// to one window never reaches another's page.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"

namespace orbitane::app::plugins {

// "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`." unless it does.
Status check_event_name(std::string_view event);

// The listeners each window's pages registered, by handler id. Thread-safe.
class EventListeners {
 public:
  void add(std::string_view window, std::uint64_t id, std::string event);
  // False when the window had no listener of that id for that event.
  bool remove(std::string_view window, std::uint64_t id, std::string_view event);
  std::size_t count(std::string_view window) const;
  // Whether the window's pages listen for `event`.
  bool listens(std::string_view window, std::string_view event) const;
  // Forgets the window's listeners (its page is gone).
  void drop(std::string_view window);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::uint64_t, std::string>, std::less<>> by_window_;
};

// Where emit_to sends: one window, or every window.
struct EventTarget {
  bool all = false;
  std::string label;
};
// A label, or {"kind": "Any"} / {"kind": "AnyLabel" | "Window" | "Webview" | "WebviewWindow",
// "label": label}.
Result<EventTarget> event_target(const Json& target);

Status emit(shell::App& app, std::string_view event, const Json& payload);
Status emit_to(shell::App& app, const Json& target, std::string_view event, const Json& payload);
// The handler id, now listening in `window`.
Result<std::uint64_t> listen(EventListeners& listeners, std::string_view window, std::string event,
                             std::uint64_t handler);
Status unlisten(EventListeners& listeners, std::string_view window, std::string_view event, std::uint64_t id);

}  // namespace orbitane::app::plugins
