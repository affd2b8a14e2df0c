#pragma once
// System-wide keyboard shortcuts: a key combination that reaches the program whichever window has
// the keyboard.
//
// A shortcut is written as modifiers and one key joined by "+", e.g. "Ctrl+Space", "Alt+X",
// "CommandOrControl+Shift+K". Modifiers: "Ctrl"/"Control"/"CommandOrControl"/"CmdOrCtrl", "Alt"/
// "Option", "Shift", "Meta"/"Super"/"Cmd"/"Command" (any letter case). Keys: a letter or digit,
// "F1" to "F24", "Space", "Enter"/"Return", "Tab", "Escape"/"Esc", "Backspace", "Delete", "Insert",
// "Home", "End", "PageUp", "PageDown", "Up"/"Down"/"Left"/"Right" (also with "Arrow" before them),
// and the punctuation characters of the keyboard. Two texts naming the same combination
// ("ctrl+x", "Control+X") are the same shortcut.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

enum class ShortcutState { pressed, released };

// Called on a thread of the service, once per press and once per release.
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
 public:
  GlobalShortcuts() = default;
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;
  virtual ~GlobalShortcuts() = default;

  // Takes the combination for this program. Error: a text that names no combination ("invalid
  // shortcut ..."), one this program holds already ("... is already registered"), one another
  // program holds ("... is taken by another program"), or no display. Thread-safe.
  virtual Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) = 0;
  // Gives it back; a combination not held is no error. Error: an invalid text. Thread-safe.
  virtual Status unregister(std::string_view shortcut) = 0;
  // Gives every combination back. Thread-safe.
  virtual void unregister_all() = 0;
  // Whether this program holds it (false for an invalid text). Thread-safe.
  virtual bool is_registered(std::string_view shortcut) const = 0;
};

// A parsed combination: modifier bits (shift 1, ctrl 4, alt 8, meta 64, as X11 numbers them) and
// the X11 keysym of its key (letters in lower case).
struct ShortcutKeys {
  unsigned modifiers = 0;
  unsigned keysym = 0;
  bool operator==(const ShortcutKeys&) const = default;
  auto operator<=>(const ShortcutKeys&) const = default;
};
Result<ShortcutKeys> parse_shortcut(std::string_view shortcut);

}  // namespace orbitane::platform
