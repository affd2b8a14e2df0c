#pragma once
// A menu as a backend shows it: a tree of entries, each handed back by its id when chosen.
#include <functional>
#include <string>
#include <vector>

namespace orbitane::shell {

struct MenuEntry {
  enum class Kind { item, check, separator, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;     // check entries
  std::string accelerator;  // shown beside the text, "Ctrl+Shift+C"
  // An editing action the backend performs itself in the page of the menu's window: "copy", "cut",
  // "paste", "select_all", "undo", "redo". Empty for the other entries.
  std::string edit;
  std::vector<MenuEntry> items;  // a submenu's entries
};

// The id of the entry the user chose (never called for editing entries, nor when the menu is
// dismissed). Runs on the loop thread.
using MenuChosen = std::function<void(const std::string& id)>;

}  // namespace orbitane::shell
