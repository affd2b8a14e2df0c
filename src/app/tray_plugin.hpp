#pragma once
// The tray plug-in ("plugin:tray|…"): pages put icons of their own in the tray, held by resource
// id and found by their id. Options of `new` (all optional): "id" (else one is made), "icon" (an
// image file's path), "tooltip", "title", "menu" ([rid, kind] of a Menu of the menu plug-in),
// "showMenuOnLeftClick" (or "menuOnLeftClick"). The icon's clicks go to the channel ("handler") as
// {"type": "Click", "id", "position": {"x", "y"}, "button": "Left" | "Right" | "Middle",
// "buttonState": "Up" | "Down"} (physical pixels); a chosen menu entry goes the menu's way.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/menu_plugin.hpp"
#include "app/plugins/resources.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app.hpp"

namespace orbitane::app::tray_plugin {

struct TrayNode final : plugins::Resource {
  std::string id;
  std::shared_ptr<shell::TrayIcon> icon;
  void close() override;
};

// The page-made icons by id.
class Trays {
 public:
  std::mutex mu;
  std::uint64_t next_id = 1;
  struct Held {
    std::string window;
    std::uint32_t rid = 0;
  };
  std::map<std::string, Held> by_id;  // an id whose icon is gone with its page is free again
};

struct Call {
  shell::App& app;
  plugins::Resources& resources;
  Trays& trays;
  std::string window;
};

Result<Json> make(Call c, const Json& options, const std::optional<Json>& handler);
// The icon's resource id, or null.
Json get_by_id(Call c, const std::string& id);
// Whether an icon of that id was there.
Result<bool> remove_by_id(Call c, const std::string& id);
// The page's icon `rid` is there.
Status exists(Call c, std::uint32_t rid);
// `field`: "icon" (path text or null), "tooltip", "title" (text or null), "visible", "menu"
// ([rid, kind] or null), "menu_on_left_click".
Status set(Call c, std::uint32_t rid, std::string_view field, const Json& value);

}  // namespace orbitane::app::tray_plugin
