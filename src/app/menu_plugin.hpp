#pragma once
// The menu plug-in ("plugin:menu|…"): pages make menus, submenus and items, hold them by resource
// id and open a menu as a context menu of a window. Items are addressed as the page wrote them:
// {"rid", "kind"} with kind "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"; an item
// answers as [rid, id] when made and as [rid, kind, id] when looked up. The same in browser mode
// (a popup is kept, not shown) and in the desktop shell (GTK menus).
//
// Options of `new` (all optional): "id" (else one is made), "text", "enabled", "checked" (Check),
// "accelerator" ("Ctrl+S"), "icon" (Icon), "item" (Predefined: "Separator", "Copy", "Cut", "Paste",
// "SelectAll", "Undo", "Redo", "Minimize", "Hide", "CloseWindow", "Quit"), "items" (Menu, Submenu:
// [rid, kind] pairs or the options of new items, whose kind follows from their keys). A choice of
// an item goes to the channel ("handler") it was made with as its id; a Check item turns over first;
// Minimize, Hide, CloseWindow and Quit act on the menu's window (the application) themselves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/plugins/resources.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace orbitane::app::menu_plugin {

// A menu or an item. Fields are guarded by the Menus state's lock.
struct MenuNode final : plugins::Resource {
  std::uint32_t rid = 0;
  std::string kind;  // as the page names it
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  Json icon;
  std::string predefined;  // Predefined: the item's name
  std::vector<std::shared_ptr<MenuNode>> items;
  ProgressChannelPtr handler;
};

// What the menu plug-in keeps beyond the resources: the lock over every menu, ids made so far, the
// application's menu and the windows' menus.
class Menus {
 public:
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::shared_ptr<MenuNode> app_menu;
  std::vector<std::pair<std::string, std::shared_ptr<MenuNode>>> window_menus;
};

struct Call {
  shell::App& app;
  plugins::Resources& resources;
  Menus& menus;
  std::string window;  // the calling window
};

// The menus' limits: how deep submenus nest and how many entries one popup shows at most.
inline constexpr std::size_t kMaxMenuDepth = 16;
inline constexpr std::size_t kMaxMenuEntries = 4096;

Result<Json> make(Call c, const std::string& kind, const Json& options, const std::optional<Json>& handler);
Result<Json> create_default(Call c);
// items: one [rid, kind] pair or a list of pairs and item options; position none: at the end.
Status add_items(Call c, std::uint32_t rid, const std::string& kind, const Json& items, std::optional<std::size_t> position);
Status prepend(Call c, std::uint32_t rid, const std::string& kind, const Json& items);
Status remove(Call c, std::uint32_t rid, const std::string& kind, const Json& item);
Result<Json> remove_at(Call c, std::uint32_t rid, const std::string& kind, std::size_t position);
Result<Json> items(Call c, std::uint32_t rid, const std::string& kind);
Result<Json> get(Call c, std::uint32_t rid, const std::string& kind, const std::string& id);
// at: {"Physical": {"x", "y"}} / {"Logical": {...}} from the window's top-left corner; none: the
// pointer. window none: the calling window.
Status popup(Call c, std::uint32_t rid, const std::string& kind, const std::optional<std::string>& window,
             const std::optional<Json>& at);
// The menu it replaces, [rid, id], or null.
Result<Json> set_as_app_menu(Call c, std::uint32_t rid, const std::string& kind);
Result<Json> set_as_window_menu(Call c, std::uint32_t rid, const std::string& kind, const std::optional<std::string>& window);

// Properties. `field`: "text", "enabled", "checked", "accelerator", "icon".
Result<Json> property(Call c, std::uint32_t rid, const std::string& kind, std::string_view field);
Status set_property(Call c, std::uint32_t rid, const std::string& kind, std::string_view field, const Json& value);

// The entries a backend shows for a menu (limits above).
Result<std::vector<shell::MenuEntry>> entries_of(const MenuNode& menu);
// What choosing the entry `id` of `menu` in `window` does.
void chosen(shell::App& app, Menus& menus, const std::shared_ptr<MenuNode>& menu, const std::string& window,
            const std::string& id);

}  // namespace orbitane::app::menu_plugin
