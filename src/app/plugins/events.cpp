/*
 * Validates event names, records which handler ids listen in each window, and sends events through
 * the shell's app object. Sending does not consult the listener table: emit and emit_to pass the
 * event on whether or not anyone is recorded for it. Each table method takes the mutex for its own
 * duration only, so an answer from count or listens may be outdated by the time the caller acts on
 * it.
 */
#include "app/plugins/events.hpp"

#include <algorithm>

namespace orbitane::app::plugins {

Status check_event_name(std::string_view event) {
  // An empty name starts out as refused, and the loop can only clear the flag. "a/b:c-1" passes,
  // "a.b" does not.
  bool ok = !event.empty();
  for (char c : event) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') ok = false;
  }
  if (!ok) return fail_text("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

void EventListeners::add(std::string_view window, std::uint64_t id, std::string event) {
  std::lock_guard lk(mu_);
  auto it = by_window_.find(window);
  // The map compares string_view keys directly, so a string is built only for a window's first
  // listener.
  if (it == by_window_.end()) it = by_window_.emplace(std::string(window), std::map<std::uint64_t, std::string>{}).first;
  // An id holds one event: adding id 7 for "a" and then for "b" leaves it listening to "b" alone.
  it->second[id] = std::move(event);
}

bool EventListeners::remove(std::string_view window, std::uint64_t id, std::string_view event) {
  std::lock_guard lk(mu_);
  auto it = by_window_.find(window);
  if (it == by_window_.end()) return false;
  auto l = it->second.find(id);
  // Both id and event must match; an id registered for another event stays in place.
  if (l == it->second.end() || l->second != event) return false;
  it->second.erase(l);
  // A window without listeners keeps no entry, so the map does not grow with windows that have
  // stopped listening.
  if (it->second.empty()) by_window_.erase(it);
  return true;
}

std::size_t EventListeners::count(std::string_view window) const {
  std::lock_guard lk(mu_);
  auto it = by_window_.find(window);
  return it == by_window_.end() ? 0 : it->second.size();
}

bool EventListeners::listens(std::string_view window, std::string_view event) const {
  std::lock_guard lk(mu_);
  auto it = by_window_.find(window);
  if (it == by_window_.end()) return false;
  return std::ranges::any_of(it->second, [&](const auto& l) { return l.second == event; });
}

void EventListeners::drop(std::string_view window) {
  std::lock_guard lk(mu_);
  if (auto it = by_window_.find(window); it != by_window_.end()) by_window_.erase(it);
}

// A bare string is taken as a label. "Any" ignores a label given with it, while the other four
// kinds are treated alike and need one; without a string label they fall through to the error.
Result<EventTarget> event_target(const Json& target) {
  if (target.is_string()) return EventTarget{false, target.get<std::string>()};
  if (target.is_object()) {
    auto kind = target.find("kind");
    if (kind != target.end() && kind->is_string()) {
      const auto& k = kind->get_ref<const std::string&>();
      if (k == "Any") return EventTarget{true, {}};
      if (k == "AnyLabel" || k == "Window" || k == "Webview" || k == "WebviewWindow") {
        auto label = target.find("label");
        if (label != target.end() && label->is_string()) return EventTarget{false, label->get<std::string>()};
      }
    }
  }
  return fail("invalid event target {}", to_compact(target));
}

Status emit(shell::App& app, std::string_view event, const Json& payload) {
  if (auto st = check_event_name(event); !st) return st;
  app.emit(event, payload);
  return {};
}

Status emit_to(shell::App& app, const Json& target, std::string_view event, const Json& payload) {
  // The name is checked before the target, so a call with both wrong reports the name.
  if (auto st = check_event_name(event); !st) return st;
  auto t = event_target(target);
  if (!t) return std::unexpected(t.error());
  if (t->all) {
    app.emit(event, payload);
  } else {
    app.emit_to(t->label, event, payload);
  }
  return {};
}

Result<std::uint64_t> listen(EventListeners& listeners, std::string_view window, std::string event,
                             std::uint64_t handler) {
  if (auto st = check_event_name(event); !st) return std::unexpected(st.error());
  listeners.add(window, handler, std::move(event));
  // The id is the caller's own handler number, handed back for use in unlisten.
  return handler;
}

Status unlisten(EventListeners& listeners, std::string_view window, std::string_view event, std::uint64_t id) {
  if (auto st = check_event_name(event); !st) return st;
  // Whether a listener was found is ignored, so repeating an unlisten succeeds.
  listeners.remove(window, id, event);
  return {};
}

}  // namespace orbitane::app::plugins
